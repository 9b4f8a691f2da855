#include "support/generational_arena.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(a.insert(1).slot, i.slot);
}

}  // namespace
}  // namespace support
