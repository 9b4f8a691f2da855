/*
 * Divides a byte count by 1024 until it suits a binary unit, then prints it with at most one
 * decimal.
 */
#include "serve/answer/size_words.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace qiv_p2p::serve {

std::string size_in_words(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Rounded as it will be printed, so 1023.99 KiB reads "1 MiB", not "1024 KiB".
  while (value >= 1023.5 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // TiB is the last unit, so larger counts just grow: 2048 TiB stays "2048 TiB".
  std::string number = value < 9.95 ? fmt::format("{:.1f}", value) : fmt::format("{:.0f}", value);
  // 1536 bytes keep "1.5"; 2048 bytes give "2.0", cut to "2".
  if (number.ends_with(".0")) number.resize(number.size() - 2);
  return fmt::format("{} {}", number, kUnits[unit]);
}

}  // namespace qiv_p2p::serve
