/*
 * Walks the input one sequence at a time: the lead byte fixes the length and the range of the
 * second byte, and the first violation ends the walk.
 */
#include "vesk-common/utf8.h"

namespace vesk_common {

bool is_valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 80 to E0 9F would be overlong; ED A0 onwards would be surrogates.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must precede the reads of b[i + 1] and beyond.
    if (n - i < len) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vesk_common
