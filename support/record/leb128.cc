/*
 * Decodes signed varints by gathering seven-bit groups and filling the bits above the last one
 * from its sign, and counts the bytes an unsigned one takes.
 */
#include "support/record/leb128.h"

namespace support::leb128 {

std::expected<std::int64_t, Fault> read_signed64(std::span<const std::uint8_t>& in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint8_t b = in[i];
    if (i == 9) {
      if (b != 0x00 && b != 0x7f) return std::unexpected(Fault::Overflow);
      v |= std::uint64_t{b & 1u} << 63;
      in = in.subspan(i + 1);
      return static_cast<std::int64_t>(v);
    }
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      const unsigned shift = 7 * static_cast<unsigned>(i + 1);
      // 0xbf 0x7f gather to 0x3fbf; ones from bit 14 up make it -65. shift is at most 63 here, as
      // the tenth byte returns above.
      if (b & 0x40) v |= ~std::uint64_t{0} << shift;
      in = in.subspan(i + 1);
      return static_cast<std::int64_t>(v);
    }
  }
  return std::unexpected(Fault::End);
}

std::size_t size_of(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace support::leb128
