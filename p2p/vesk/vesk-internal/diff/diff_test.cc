#include <gtest/gtest.h>

#include "vesk-internal/diff/testing/state_peer.h"

namespace vesk_internal {
namespace {

using testing::StatePeer;
using vesk_common::VeskValue;

std::shared_ptr<const TreeOp> tree_op(TreeOp op) { return std::make_shared<const TreeOp>(std::move(op)); }

FractionalIndex at(std::uint8_t b) { return FractionalIndex::from_bytes({b, 0x80}); }

// A peer's own chain replayed in linear mode: a move of a node under its
// own child is not effected there either.
TEST(TreeDiffTest, LinearReplayRefusesAMoveIntoTheNodesOwnSubtree) {
  StatePeer a(1);
  const TreeID parent{1, 0}, child{1, 1};
  a.commit({{a.tree, tree_op(TreeOp::create(parent, std::nullopt, at(10)))}});
  a.commit({{a.tree, tree_op(TreeOp::create(child, parent, at(20)))}});
  a.commit({{a.tree, tree_op(TreeOp::move(parent, child, at(30)))}});
  const auto kept = a.lines();
  auto replay = testing::state_at(a.log(), a.log().vv());
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(testing::state_lines((*replay)->state, a.log().arena()), kept);
  ASSERT_TRUE(kept.contains("cid:root-tree:Tree"));
  EXPECT_NE(kept.at("cid:root-tree:Tree").find("\"id\": String(VeskStringValue(\"1@1\"))"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk_internal
