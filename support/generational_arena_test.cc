/*
 * Checks what arena users rely on: a stale index finds nothing, a copy is independent yet answers
 * to the same indices, and a value keeps its address while the arena grows or is moved. The last
 * test spans many blocks, since a small arena would not show that growth leaves the earlier ones
 * alone.
 */
#include "support/generational_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

TEST(GenerationalArena, StaleIndicesFindNothingAfterReuse) {
  GenerationalArena<std::string> a;
  ArenaSlotIndex x = a.insert("x");
  ArenaSlotIndex y = a.insert("y");
  EXPECT_EQ(*a.get(x), "x");
  EXPECT_EQ(a.remove(x), "x");
  EXPECT_EQ(a.get(x), nullptr);
  EXPECT_FALSE(a.remove(x));
  ArenaSlotIndex z = a.insert("z");
  EXPECT_EQ(z.slot, x.slot);  // the freed slot is reused ...
  EXPECT_NE(z.generation, x.generation);  // ... under a new generation
  EXPECT_EQ(a.get(x), nullptr);
  EXPECT_EQ(*a.get(z), "z");
  // Slot 99 was never handed out, so the bound check answers before any block is looked up.
  EXPECT_EQ(a.get(ArenaSlotIndex{99, 0}), nullptr);
  EXPECT_EQ(a.size(), 2u);

  auto [py, pz] = a.get2_mut(y, z);
  std::swap(*py, *pz);
  EXPECT_EQ(*a.get(y), "z");
  EXPECT_DEATH(a.get2_mut(y, y), "get2_mut of one slot twice");
}

TEST(GenerationalArena, CopiesKeepIndicesAndClearRetiresThem) {
  GenerationalArena<int> a;
  ArenaSlotIndex i = a.insert(7);
  GenerationalArena<int> b = a;
  *b.get(i) = 8;
  EXPECT_EQ(*a.get(i), 7);
  EXPECT_EQ(*b.get(i), 8);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.get(i), nullptr);
  // `clear` put the slot on the free list, so this insert takes it again rather than a fresh one.
  EXPECT_EQ(a.insert(1).slot, i.slot);
}

// Values sit in blocks that never move: growth, copies and moves keep what
// lookups handed out, across many blocks.
TEST(GenerationalArena, ValuesStayInPlaceAcrossBlocks) {
  GenerationalArena<std::string> a;
  std::vector<ArenaSlotIndex> idx;
  std::vector<const std::string*> at;
  // Blocks hold 1, 2, 4, ... slots: twelve reach 4095, so 5000 values need a thirteenth.
  for (int i = 0; i < 5000; ++i) {
    idx.push_back(a.insert(std::to_string(i)));
    at.push_back(a.get(idx.back()));
  }
  // Frees slots 0, 3, ..., 4998 in that order, 1667 in all, so 4998 is the next to be reused.
  for (int i = 0; i < 5000; i += 3) EXPECT_EQ(a.remove(idx[i]), std::to_string(i));
  for (int i = 0; i < 5000; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(a.get(idx[i]), nullptr);
    } else {
      ASSERT_EQ(a.get(idx[i]), at[i]);
      EXPECT_EQ(*at[i], std::to_string(i));
    }
  }
  EXPECT_EQ(a.insert("again").slot, idx[4998].slot);  // newest freed first

  GenerationalArena<std::string> copy = a;
  GenerationalArena<std::string> moved = std::move(a);
  EXPECT_TRUE(a.empty());
  // A move hands over the block pointers, not the values, so even the address is the old one.
  EXPECT_EQ(moved.get(idx[1]), at[1]);
  *moved.get(idx[1]) = "changed";
  EXPECT_EQ(*copy.get(idx[1]), "1");
  EXPECT_EQ(copy.size(), moved.size());
  std::size_t seen = 0;
  copy.for_each([&](ArenaSlotIndex i, const std::string& v) {
    // The two arenas must agree everywhere except at the one value changed after the copy; there
    // the comparison has to be false.
    EXPECT_EQ(*moved.get(i) == v, i.slot != idx[1].slot);
    ++seen;
  });
  EXPECT_EQ(seen, copy.size());
}

}  // namespace
}  // namespace support
