#include <gtest/gtest.h>

#include <limits>

#include "vesk-internal/diff/testing/state_peer.h"

namespace vesk_internal {
namespace {

using testing::OpLogPeer;
using vesk_common::IdLp;
using vesk_common::VeskValue;

constexpr Lamport kAll = std::numeric_limits<Lamport>::max();

// A log over which the cache is asked: changes are made by hand with the
// lamports the tests need.
struct Log {
  OpLogPeer p{1};
  std::shared_ptr<ContainerHistoryCache> cache = testing::install_history_cache(p.log);

  void add(ID id, Lamport lamport, std::vector<std::pair<ContainerIdx, RawOpContent>> ops) {
    Change c = p.make(id, {}, std::move(ops), lamport);
    c.deps = deps_for(id);
    p.log.insert_new_change(std::move(c), false);
  }
  Frontiers deps_for(ID id) {
    const Counter have = p.log.vv().get(id.peer).value_or(0);
    return have > 0 ? Frontiers(ID{id.peer, have - 1}) : Frontiers();
  }
  MapHistoryCache& map() {
    cache->ensure_checkout_and_importing_caches();
    return cache->for_checkout()->map;
  }
  MovableListHistoryCache& mlist() {
    cache->ensure_checkout_and_importing_caches();
    return cache->for_checkout()->movable_list;
  }
  std::optional<delta::MapValue> winner(const VersionVector& vv, const char* key) {
    auto answers = map().changed_winners_for_keys(p.map, {}, vv, {InternalString(key)}, p.log);
    if (answers.empty()) return std::nullopt;
    return answers.front().second;
  }
};

TEST(MapHistoryCacheTest, TheWinnerIsTheVisibleSetWithTheGreatestLamportThenPeer) {
  Log log;
  log.add({1, 0}, 5, {{log.p.map, MapSet{"k", VeskValue::I64(1)}}});
  log.add({2, 0}, 5, {{log.p.map, MapSet{"k", VeskValue::I64(2)}}});
  log.add({3, 0}, 7, {{log.p.map, MapSet{"k", std::nullopt}}});
  const VersionVector both_sets{{1, 1}, {2, 1}};
  const VersionVector all{{1, 1}, {2, 1}, {3, 1}};
  auto w = log.winner(both_sets, "k");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (delta::MapValue{VeskValue::I64(2), 5, 2}));
  // The deletion wins where it is visible: the key comes with no value.
  auto changed = log.map().changed_winners_for_keys(log.p.map, both_sets, all,
                                                    {InternalString("k")}, log.p.log);
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_TRUE(changed[0].second);
  EXPECT_FALSE(changed[0].second->value);
  // Back to before any set: the key has no winner at all.
  changed = log.map().changed_winners_for_keys(log.p.map, all, {}, {InternalString("k")}, log.p.log);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed[0].second);
  // Unchanged and never-set keys are left out.
  EXPECT_TRUE(log.map()
                  .changed_winners_for_keys(log.p.map, all, all,
                                            {InternalString("k"), InternalString("never")},
                                            log.p.log)
                  .empty());
}

TEST(MapHistoryCacheTest, AShallowRootEntryIsVisibleEverywhereAndLosesToGreaterLamports) {
  Log log;
  log.map().record_shallow_root_state_entry(log.p.map, InternalString("k"),
                                            {VeskValue::I64(0), 3, 9});
  log.add({1, 0}, 8, {{log.p.map, MapSet{"k", VeskValue::I64(1)}}});
  auto ask = [&](const VersionVector& from, const VersionVector& to) {
    return log.map().changed_winners_for_keys(log.p.map, from, to, {InternalString("k")},
                                              log.p.log);
  };
  auto forward = ask({}, {{1, 1}});
  ASSERT_EQ(forward.size(), 1u);
  EXPECT_EQ(forward[0].second, (delta::MapValue{VeskValue::I64(1), 8, 1}));
  auto back = ask({{1, 1}}, {});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].second, (delta::MapValue{VeskValue::I64(0), 3, 9}));
}

TEST(MovableListHistoryCacheTest, ElementsNeverSetOrMovedAnswerFromTheirInsert) {
  Log log;
  log.add({1, 0}, 4, {{log.p.mlist, ListOp{RawListInsert{{VeskValue::I64(7), VeskValue::I64(8)}, 0}}}});
  const IdLp second{5, 1};
  auto value = log.mlist().last_value(second, {{1, 2}}, kAll, log.p.log);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->first, VeskValue::I64(8));
  EXPECT_EQ(value->second, second);
  EXPECT_FALSE(log.mlist().last_value(second, {{1, 1}}, kAll, log.p.log));
  auto pos = log.mlist().last_pos(second, {{1, 2}}, kAll, log.p.log);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (IdFull{1, 5, 1}));

  // A set and a move take over where they are visible.
  log.add({1, 2}, 6, {{log.p.mlist, ListOp{ListSet{second, VeskValue::I64(9)}}},
                      {log.p.mlist, ListOp{ListMove{1, second, 0}}}});
  EXPECT_EQ(log.mlist().last_value(second, {{1, 3}}, kAll, log.p.log)->first, VeskValue::I64(9));
  EXPECT_EQ(log.mlist().last_value(second, {{1, 2}}, kAll, log.p.log)->first, VeskValue::I64(8));
  EXPECT_EQ(*log.mlist().last_pos(second, {{1, 4}}, kAll, log.p.log), (IdFull{1, 7, 3}));
}

// The tree replay alone.
struct Replay {
  TreeCacheForDiff t;
  Counter next = 0;

  bool op(TreeOp o, Lamport lamport, PeerID peer = 1) {
    return t.apply({std::make_shared<const TreeOp>(std::move(o)), ID{peer, next++}, lamport, false});
  }
  static FractionalIndex at(std::uint8_t b) { return FractionalIndex::from_bytes({b, 0x80}); }
};

TEST(TreeReplayCacheTest, AMoveIntoTheNodesOwnSubtreeIsNotEffected) {
  Replay r;
  const TreeID a{1, 100}, b{1, 101}, c{1, 102}, s{1, 103};
  EXPECT_TRUE(r.op(TreeOp::create(a, std::nullopt, Replay::at(1)), 1));
  EXPECT_TRUE(r.op(TreeOp::create(b, a, Replay::at(1)), 2));
  EXPECT_TRUE(r.op(TreeOp::create(c, b, Replay::at(1)), 3));
  EXPECT_TRUE(r.op(TreeOp::create(s, std::nullopt, Replay::at(2)), 4));
  EXPECT_FALSE(r.op(TreeOp::move(a, a, Replay::at(1)), 5));
  EXPECT_FALSE(r.op(TreeOp::move(a, c, Replay::at(1)), 6));
  // The greatest op is not effected: the parent is the effected one below.
  EXPECT_EQ(r.t.get_parent_with_id(a).parent, TreeParentId::root());
  EXPECT_TRUE(r.op(TreeOp::move(a, s, Replay::at(1)), 7));
  EXPECT_EQ(r.t.get_parent_with_id(a).parent, TreeParentId::node(s));
  // A node the replay never saw is created even under an unknown parent.
  EXPECT_TRUE(r.op(TreeOp::create({2, 0}, TreeID{9, 9}, Replay::at(1)), 8));
}

TEST(TreeReplayCacheTest, TakingANodesOnlyOpLeavesItUnexisting) {
  Replay r;
  const TreeID a{1, 0};
  r.op(TreeOp::create(a, std::nullopt, Replay::at(1)), 1);
  ASSERT_TRUE(r.t.take(a, {1, 0}, 1));
  const TreeParentInfo info = r.t.get_parent_with_id(a);
  EXPECT_EQ(info.parent, TreeParentId::unexist());
  EXPECT_EQ(info.last_id, delta::kNoneIdFull);
  EXPECT_FALSE(r.t.take(a, {1, 0}, 1));
}

TEST(TreeReplayCacheTest, MovesOfNodesTheReplayHasNotSeenAreCheckedForACycle) {
  // Nodes created before a shallow start whose tree's state it left out:
  // the replay meets them first in moves.
  Replay r;
  const TreeID two{1, 2}, three{1, 3};
  EXPECT_TRUE(r.op(TreeOp::move(three, two, Replay::at(1)), 4, 1));
  EXPECT_FALSE(r.op(TreeOp::move(two, three, Replay::at(1)), 4, 2));
  EXPECT_EQ(r.t.get_parent_with_id(two).parent, TreeParentId::unexist());
  std::vector<TreeDeltaItem> out;
  EXPECT_TRUE(r.t.push_children_creation(two, r.t.children_cache(), out));
  EXPECT_EQ(out.size(), 1u);
}

TEST(TreeReplayCacheTest, ASubtreeHoldingACycleIsAnErrorNotEndlessOutput) {
  // A node's parent created after the node in lamport order is out of the
  // move check's reach: n's create closes a, m, n into a ring.
  Replay r;
  const TreeID a{1, 0}, m{1, 1}, n{1, 2};
  r.op(TreeOp::create(a, std::nullopt, Replay::at(1)), 1);
  r.op(TreeOp::create(m, n, Replay::at(1)), 2);
  r.op(TreeOp::move(a, m, Replay::at(1)), 3);
  r.op(TreeOp::create(n, a, Replay::at(1)), 4);
  const TreeParentToChildrenCache children = r.t.children_cache();
  std::vector<TreeDeltaItem> out;
  EXPECT_FALSE(r.t.push_children_creation(a, children, out));
  EXPECT_LE(out.size(), r.t.tree().size());
}

TEST(TreeReplayCacheTest, ChildrenComeOutParentsFirstInPositionThenLamportThenPeerOrder) {
  Replay r;
  const TreeID root{1, 0}, x{1, 1}, y{2, 0}, z{1, 2}, g{1, 3};
  r.op(TreeOp::create(root, std::nullopt, Replay::at(1)), 1);
  r.op(TreeOp::create(x, root, Replay::at(5)), 4, 1);
  r.op(TreeOp::create(y, root, Replay::at(5)), 4, 2);
  r.op(TreeOp::create(z, root, Replay::at(3)), 9);
  r.op(TreeOp::create(g, x, Replay::at(1)), 10);
  TreeParentToChildrenCache children = r.t.children_cache();
  std::vector<TreeDeltaItem> out;
  ASSERT_TRUE(r.t.push_children_creation(root, children, out));
  std::vector<TreeID> order;
  for (const auto& item : out) order.push_back(item.target);
  EXPECT_EQ(order, (std::vector<TreeID>{z, x, y, g}));

  // A stale old parent still moves the child (found by the full search).
  children.record_change(g, TreeParentId::node(z), TreeParentId::root());
  ASSERT_TRUE(children.children(TreeParentId::root()));
  EXPECT_TRUE(children.children(TreeParentId::root())->contains(g));
  EXPECT_FALSE(children.children(TreeParentId::node(x))->contains(g));
}

}  // namespace
}  // namespace vesk_internal
