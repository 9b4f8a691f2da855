/*
 * Hashes the bytes and lets the first three hash bytes each pick a table entry, so equal input
 * gives equal symbols, while different input can still collide.
 */
#include "varrow-blobs/util/symbol_string.h"

#include <array>
#include <string_view>

#include "varrow-blobs/hash.h"

namespace varrow_blobs::util {

namespace {
// The order and the length of the table both decide the output: moving, adding or removing an
// entry changes the fingerprints of existing data.
constexpr std::array<std::string_view, 63> kSymbols = {
    "\U0001F600", "\U0001F602", "\U0001F60D", "\U0001F60E", "\U0001F622", "\U0001F621", "\U0001F631",
    "\U0001F634", "\U0001F913", "\U0001F914", "\U0001F917", "\U0001F922", "\U0001F921", "\U0001F916",
    "\U0001F47D", "\U0001F47E", "\U0001F47B", "\U0001F480", "\U0001F4A9", "\u2665", "\U0001F4A5",
    "\U0001F4A6", "\U0001F4A8", "\U0001F4AB", "\U0001F4AC", "\U0001F4AD", "\U0001F4B0", "\U0001F4B3",
    "\U0001F4BC", "\U0001F4C8", "\U0001F4C9", "\U0001F4CD", "\U0001F4E2", "\U0001F4E6", "\U0001F4F1",
    "\U0001F4F7", "\U0001F4FA", "\U0001F383", "\U0001F384", "\U0001F389", "\U0001F38B", "\U0001F38D",
    "\U0001F392", "\U0001F393", "\U0001F396", "\U0001F3A4", "\U0001F3A7", "\U0001F3AE", "\U0001F3B0",
    "\U0001F3B2", "\U0001F3B3", "\U0001F3B4", "\U0001F3B5", "\U0001F3B7", "\U0001F3B8", "\U0001F3B9",
    "\U0001F3BA", "\U0001F3BB", "\U0001F3BC", "\U0001F3C0", "\U0001F3C1", "\U0001F3C6", "\U0001F3C8",
};
}  // namespace

std::string symbol_string(std::span<const std::uint8_t> bytes) {
  const auto hash = Hash::of(bytes).as_bytes();
  std::string out;
  // A hash byte of 200 picks entry 200 % 63 = 11, counted from zero. The same symbol may come up
  // more than once.
  for (int i = 0; i < 3; ++i) out += kSymbols[hash[i] % kSymbols.size()];
  return out;
}

}  // namespace varrow_blobs::util
