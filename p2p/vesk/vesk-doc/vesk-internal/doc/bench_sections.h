// Where a snapshot spends its bytes, for bench-doc: each section's stored
// size, each sorted table's blocks stored against their plain size, and the
// change blocks' own sections summed over the op log (before compression).
#pragma once
#include <cstdint>
#include <span>

namespace vesk_internal {

// Prints "sections ..." figure lines for a mode-3 blob; a blob that does not
// read prints one line saying so.
void print_snapshot_sections(std::span<const std::uint8_t> blob);

}  // namespace vesk_internal
