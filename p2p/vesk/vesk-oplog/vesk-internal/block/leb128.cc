#include "vesk-internal/block/leb128.h"

namespace vesk_internal::block {

std::expected<std::uint64_t, std::string_view> read_uleb64(ByteView& in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0;; ++i) {
    if (i >= in.size()) return std::unexpected(kFillWholeBuffer);
    const std::uint8_t b = in[i];
    if (i == 9 && b > 1) return std::unexpected(kTooLarge);
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      in = in.subspan(i + 1);
      return v;
    }
    if (i == 9) return std::unexpected(kTooLarge);
  }
}

std::expected<std::uint32_t, std::string_view> read_uleb32(ByteView& in) {
  std::uint32_t v = 0;
  for (std::size_t i = 0;; ++i) {
    if (i >= in.size()) return std::unexpected(kFillWholeBuffer);
    const std::uint8_t b = in[i];
    if (i == 4 && b > 15) return std::unexpected(kTooLarge);
    v |= std::uint32_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      in = in.subspan(i + 1);
      return v;
    }
  }
}

}  // namespace vesk_internal::block
