// Broken invariants of the delta rope. No operation of the rope reports an
// error: every merge and insert is checked before it is made, so reaching one
// of these means a caller or the rope itself broke a rule, and the program
// stops with a message naming it (vesk_common::panic).
#pragma once

#include <cstddef>

namespace vesk_delta::detail {

[[noreturn]] void fatal_merge_kinds();
[[noreturn]] void fatal_chunk_full(std::size_t have, std::size_t adding);
[[noreturn]] void fatal_chunk_split(std::size_t len, std::size_t at);
[[noreturn]] void fatal_item_split(std::size_t len, std::size_t at);
[[noreturn]] void fatal_retain_past_delete();
[[noreturn]] void fatal_unreachable();
[[noreturn]] void fatal_missing_cursor(std::size_t pos);

}  // namespace vesk_delta::detail
