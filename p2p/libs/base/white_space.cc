/*
 * Finds Unicode white space in UTF-8 text by decoding one code point at a time and testing it
 * against a fixed set. Trimming works inward from both ends and stops at the first code point that
 * is invalid or not white space, while the search steps over invalid bytes. Results of trimming
 * are views into the caller's text, which must outlive them.
 */
#include "base/white_space.h"

#include <cstddef>
#include <optional>

namespace qiv_p2p_base {

namespace {

// The code point starting at `pos` and its length; none for invalid bytes.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte's high bits give the length; 0 marks a stray continuation byte or an impossible
  // lead. E3 80 80 has length 3 and decodes to U+3000.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto cb = static_cast<unsigned char>(s[pos + i]);
    if ((cb >> 6) != 2) return std::nullopt;
    c = c << 6 | (cb & 0x3f);
  }
  return std::pair{c, len};
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  // Needs `end` above 0. It steps back over at most three continuation bytes, the most a code
  // point has.
  std::size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) >> 6) == 2 && end - p < 4) --p;
  return p;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_at(text, 0);
    if (!d || !is_white_space(d->first)) break;
    text.remove_prefix(d->second);
  }
  while (!text.empty()) {
    std::size_t p = start_before(text, text.size());
    auto d = decode_at(text, p);
    // The code point must reach the very end: in a blank followed by a stray 80, the blank decodes
    // with length 1 of 2, so nothing is trimmed.
    if (!d || p + d->second != text.size() || !is_white_space(d->first)) break;
    text.remove_suffix(d->second);
  }
  return text;
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) {
      // Moving on by one byte lets white space after a bad byte still be found.
      ++pos;
      continue;
    }
    if (is_white_space(d->first)) return true;
    pos += d->second;
  }
  return false;
}

}  // namespace qiv_p2p_base
