/*
 * Pins the generator to fixed outputs from a known state, and checks the 32-bit draw, the seed
 * expansion and that equal seeds give equal sequences.
 */
#include "support/xoshiro.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Xoshiro256PlusPlus, ReferenceSequence) {
  Xoshiro256PlusPlus rng({1, 2, 3, 4});
  // The first value by hand: rotl(1 + 4, 23) + 1 = 5 * 8388608 + 1 = 41943041.
  for (std::uint64_t want : {41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL,
                             9228616714210784205ULL, 9973669472204895162ULL}) {
    EXPECT_EQ(rng.next_u64(), want);
  }
}

TEST(Xoshiro256PlusPlus, HalfOutputAndSeeding) {
  Xoshiro256PlusPlus a({1, 2, 3, 4});
  // That output is below 2^32, so its upper half is 0.
  EXPECT_EQ(a.next_u32(), static_cast<std::uint32_t>(41943041ULL >> 32));
  // SplitMix64 expansion of seed 0.
  auto seeded = Xoshiro256PlusPlus::seed_from_u64(0);
  EXPECT_EQ(seeded.state(), (std::array<std::uint64_t, 4>{0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                                           0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}));
  auto b = Xoshiro256PlusPlus::seed_from_u64(42), c = Xoshiro256PlusPlus::seed_from_u64(42);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.next_u64(), c.next_u64());
}

}  // namespace
}  // namespace support
