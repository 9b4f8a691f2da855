#include "varrow-blobs/util/symbol_string.h"

#include <array>
#include <string_view>

#include "varrow-blobs/hash.h"

namespace varrow_blobs::util {

namespace {
constexpr std::array<std::string_view, 32> kSymbols = {
    "◆", "◇", "○", "●", "□", "■", "△", "▲", "▽", "▼", "☆", "★", "♠", "♣", "♥", "♦",
    "☀", "☁", "☂", "☃", "☘", "☯", "♪", "♫", "⚑", "⚙", "⚓", "✂", "✈", "✉", "✎", "✿",
};
}  // namespace

std::string symbol_string(std::span<const std::uint8_t> bytes) {
  const auto hash = Hash::of(bytes).as_bytes();
  std::string out;
  for (int i = 0; i < 3; ++i) out += kSymbols[hash[i] % kSymbols.size()];
  return out;
}

}  // namespace varrow_blobs::util
