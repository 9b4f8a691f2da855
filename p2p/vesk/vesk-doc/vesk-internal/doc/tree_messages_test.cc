// Many peers change one tree concurrently from one base, each change a
// message of its own: creates (several at one place, so their positions
// are equal), moves into each other's subtrees that close cycles across
// peers, deletes, and moves of deleted nodes and under them. A replica that
// takes the messages one at a time, in any order, ends as a document that
// takes the whole history in one import.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "support/xoshiro.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/tree_handler.h"

namespace vesk_internal {
namespace {

using testing::local_edit;
using testing::LocalOps;
using vesk_common::ContainerType;
using Bytes = std::vector<std::uint8_t>;

const ContainerID kTree = ContainerID::new_root("tree", ContainerType::Tree);

VeskValue tree_value(const VeskDoc& doc) {
  ensure_root_container(doc, kTree);
  return TreeHandler(Handler::new_attached(kTree, doc.inner(), doc.inner()->arena).basic()).get_value();
}

template <class R>
Bytes must(R r) {
  EXPECT_TRUE(r);
  return r ? std::move(*r) : Bytes();
}

void import(VeskDoc& doc, const Bytes& bytes) {
  auto r = doc.import_with_history_mode(bytes, InternalString(""), 0);
  ASSERT_TRUE(r) << r.error().message();
}

class TreeMessages : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(TreeMessages, TakenOneAtATimeInAnyOrderEndAsOneImport) {
  auto rng = support::Xoshiro256PlusPlus::seed_from_u64(GetParam());
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng.next_u64() % n); };
  const auto position = [&] {
    return FractionalIndex::from_bytes({static_cast<std::uint8_t>(1 + below(3)), 0x80});
  };

  VeskDoc base;
  std::vector<TreeID> base_nodes;
  for (Counter i = 0; i < 4; ++i) {
    const std::optional<TreeID> parent = i == 3 ? std::optional(base_nodes[0]) : std::nullopt;
    const TreeID node{base.peer_id(), i};
    ASSERT_TRUE(local_edit(base, {{kTree, std::make_shared<const TreeOp>(TreeOp::create(node, parent, position()))}}));
    base_nodes.push_back(node);
  }
  const Bytes base_blob = must(base.export_(ExportMode::all_updates()));

  // Per peer its messages in the order it made them.
  std::vector<std::vector<Bytes>> messages;
  for (int p = 0; p < 24; ++p) {
    VeskDoc d;
    import(d, base_blob);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::vector<TreeID> known = base_nodes;
    auto& own = messages.emplace_back();
    for (std::size_t changes = 1 + below(3); changes > 0; --changes) {
      const VersionVector before = d.oplog_vv();
      const Counter at = before.get(d.peer_id()).value_or(0);
      const auto parent = [&](bool deleted) -> std::optional<TreeID> {
        if (below(4) == 0) return std::nullopt;
        if (deleted && below(8) == 0) return kDeletedTreeRoot;
        return known[below(known.size())];
      };
      const TreeID target = known[below(known.size())];
      TreeOp op = TreeOp::create({d.peer_id(), at}, parent(false), position());
      switch (below(4)) {
        case 0: op = TreeOp::move(target, parent(true), position()); break;
        case 1: op = TreeOp::remove(target); break;
        default: known.push_back({d.peer_id(), at}); break;
      }
      // A move its author's state refuses (into the node's own subtree) is
      // left out; the other peers' moves close such cycles instead.
      const bool creates = op.kind == TreeOp::Kind::Create;
      if (!local_edit(d, {{kTree, std::make_shared<const TreeOp>(std::move(op))}})) {
        if (creates) known.pop_back();
        continue;
      }
      own.push_back(must(d.export_(ExportMode::updates(before))));
    }
  }

  VeskDoc one_at_a_time;
  import(one_at_a_time, base_blob);
  // Peers in a random order, each one's messages in its order.
  std::vector<std::size_t> next(messages.size(), 0);
  for (;;) {
    std::vector<std::size_t> ready;
    for (std::size_t p = 0; p < messages.size(); ++p)
      if (next[p] < messages[p].size()) ready.push_back(p);
    if (ready.empty()) break;
    const std::size_t p = ready[below(ready.size())];
    import(one_at_a_time, messages[p][next[p]++]);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }

  VeskDoc at_once;
  import(at_once, must(one_at_a_time.export_(ExportMode::all_updates())));
  EXPECT_EQ(tree_value(one_at_a_time), tree_value(at_once));
  EXPECT_EQ(one_at_a_time.oplog_vv(), at_once.oplog_vv());
}

// Two peers move one leaf node concurrently; the op that sorts lower comes
// second in one of the two orders, below the other's move of the same node,
// which must keep its place.
TEST(TreeMessagesPair, ConcurrentMovesOfOneLeafEndTheSameInBothOrders) {
  VeskDoc base;
  const TreeID leaf{base.peer_id(), 0}, other{base.peer_id(), 1};
  ASSERT_TRUE(local_edit(base, {{kTree, std::make_shared<const TreeOp>(TreeOp::create(leaf, std::nullopt, FractionalIndex::from_bytes({0x40})))}}));
  ASSERT_TRUE(local_edit(base, {{kTree, std::make_shared<const TreeOp>(TreeOp::create(other, std::nullopt, FractionalIndex::from_bytes({0x80})))}}));
  const Bytes base_blob = must(base.export_(ExportMode::all_updates()));
  std::vector<Bytes> moves;
  for (const std::optional<TreeID>& parent : {std::optional<TreeID>(), std::optional<TreeID>(other)}) {
    VeskDoc d;
    import(d, base_blob);
    const VersionVector before = d.oplog_vv();
    ASSERT_TRUE(local_edit(d, {{kTree, std::make_shared<const TreeOp>(TreeOp::move(leaf, parent, FractionalIndex::from_bytes({0xc0})))}}));
    moves.push_back(must(d.export_(ExportMode::updates(before))));
  }
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    VeskDoc one_at_a_time;
    import(one_at_a_time, base_blob);
    import(one_at_a_time, moves[flip ? 1 : 0]);
    import(one_at_a_time, moves[flip ? 0 : 1]);
    VeskDoc at_once;
    import(at_once, must(one_at_a_time.export_(ExportMode::all_updates())));
    EXPECT_EQ(tree_value(one_at_a_time), tree_value(at_once));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TreeMessages, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8));

}  // namespace
}  // namespace vesk_internal
