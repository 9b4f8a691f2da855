/*
 * Counts UTF-16 units by stepping from lead byte to lead byte, and scalars by subtracting
 * continuation bytes from the byte count.
 */
#include "vesk-internal/utils/utf16.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"

namespace vesk_internal::utils::utf16 {

std::size_t count_utf16_len(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t units = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++units;
      ++i;
    } else if (b >= 0xC0 && b <= 0xDF) {
      ++units;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      ++units;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
      // A four-byte sequence needs a surrogate pair when any code point bit above the low 16 is
      // set. For F0 9F, 9F & 30 is 10, so it counts two.
      const bool above_bmp = (b & 0x07) != 0 || (i + 1 < n && (p[i + 1] & 0x30) != 0);
      units += above_bmp ? 2 : 1;
      i += 4;
    } else {
      vesk_common::panic("InternalError: a byte that cannot start a UTF-8 sequence");
    }
  }
  return units;
}

std::size_t count_scalars_unchecked(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t continuation = 0;
  std::size_t i = 0;
  if (n >= 32) {
    // A continuation byte is 10xxxxxx: bit 7 set and bit 6 clear.
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The shift brings each byte's bit 6 under its bit 7; bits crossing into a neighbour land in
      // bit 0 and are masked off. A9 is counted, C3 is not.
      const std::uint64_t cont = w & ~(w << 1) & 0x8080808080808080ULL;
      continuation += static_cast<std::size_t>(std::popcount(cont));
    }
  }
  // Handles the bytes left after the last full word, or the entire input when it is short.
  for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
  return n - continuation;
}

std::size_t count_unicode_chars(std::string_view bytes) {
  if (!vesk_common::is_valid_utf8(bytes))
    vesk_common::panic("InternalError: text is not valid UTF-8");
  return count_scalars_unchecked(bytes);
}

}  // namespace vesk_internal::utils::utf16
