// How deep JSON text from outside nests, checked before it is parsed:
// parsing, printing and freeing a value each recurse once per level, so a
// 64 KiB frame of brackets alone (32,000 levels) would overflow a thread's
// stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace qiv_p2p::host {

// Deep enough for every message the pages and peers exchange.
inline constexpr std::size_t kJsonNesting = 64;

// Whether `text` nests arrays and objects at most `limit` levels deep
// (brackets inside strings do not count). Says nothing else about the text.
bool nesting_within(std::string_view text, std::size_t limit = kJsonNesting);

}  // namespace qiv_p2p::host
