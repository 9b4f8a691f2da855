#include "fanleaf/btree.h"

#include <gtest/gtest.h>

#include "fanleaf/testing/units.h"

namespace fanleaf {
namespace {
using testing::DiffTrait;
using testing::Units;
using Tree = BTree<DiffTrait>;

TEST(Smoke, PushAndIterate) {
  Tree t;
  for (std::uint32_t i = 0; i < 100; ++i) t.push(Units{{i}, 0});
  EXPECT_EQ(testing::check_invariants(t), "");
  EXPECT_EQ(testing::flatten(t).size(), 100u);
}

}  // namespace
}  // namespace fanleaf
