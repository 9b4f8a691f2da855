#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "support/xoshiro.h"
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

// Random histories of a few nodes at Lamport times shared by several
// peers: creates, moves into each other's subtrees (concurrent ones close
// cycles one of them must lose), deletes, and moves of deleted nodes and
// under them. Each op arrives in a random order at two replays. One places
// an op in place when `commutes_with_later` allows and else takes the
// replayed ops after it out and applies them again; the other always does
// the latter. After every arrival both hold what a replay of the arrived
// ops in order holds: each node's place and each op's effected flag.
struct RandomOp {
  IdLp key;
  Counter counter = 0;
  std::shared_ptr<const TreeOp> op;
};

std::vector<RandomOp> random_tree_history(support::Xoshiro256PlusPlus& rng) {
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng.next_u64() % n); };
  std::vector<RandomOp> out;
  std::vector<TreeID> nodes;
  std::map<PeerID, Counter> next;
  for (Lamport lamport = 1; lamport <= 8; ++lamport) {
    // Ops at one time name only nodes made before it, as their authors saw.
    const std::vector<TreeID> known = nodes;
    for (PeerID peer = 1; peer <= 4; ++peer) {
      if (below(3) == 0) continue;
      const Counter counter = next[peer]++;
      const auto parent = [&]() -> std::optional<TreeID> {
        if (known.empty() || below(4) == 0) return std::nullopt;
        if (below(8) == 0) return kDeletedTreeRoot;
        return known[below(known.size())];
      };
      const FractionalIndex at = FractionalIndex::from_bytes({static_cast<std::uint8_t>(1 + below(3)), 0x80});
      TreeOp op = TreeOp::create({peer, counter}, std::nullopt, at);
      const std::size_t what = below(10);
      if (known.empty() || what < 4) {
        op = TreeOp::create({peer, counter}, parent(), at);
        nodes.push_back({peer, counter});
      } else if (what < 8) {
        op = TreeOp::move(known[below(known.size())], parent(), at);
      } else {
        op = TreeOp::remove(known[below(known.size())]);
      }
      out.push_back({IdLp{lamport, peer}, counter, std::make_shared<const TreeOp>(std::move(op))});
    }
  }
  return out;
}

MoveLamportAndID as_move(const RandomOp& o) { return {o.op, ID{o.key.peer, o.counter}, o.key.lamport, false}; }

// Applies `o` after taking out the ops of `held` after it, which then go
// back in order.
void apply_by_replay(TreeCacheForDiff& t, const std::map<IdLp, RandomOp>& held, const RandomOp& o) {
  std::vector<const RandomOp*> later;
  for (auto it = held.upper_bound(o.key); it != held.end(); ++it) later.push_back(&it->second);
  for (auto it = later.rbegin(); it != later.rend(); ++it)
    ASSERT_TRUE(t.take((*it)->op->target, ID{(*it)->key.peer, (*it)->counter}, (*it)->key.lamport));
  t.apply(as_move(o));
  for (const RandomOp* l : later) t.apply(as_move(*l));
}

// Every node's place and every op's flag, empty entries left out.
std::map<TreeID, std::pair<std::string, std::vector<std::pair<IdLp, bool>>>> replay_lines(
    const TreeCacheForDiff& t) {
  std::map<TreeID, std::pair<std::string, std::vector<std::pair<IdLp, bool>>>> out;
  for (const auto& [node, ops] : t.tree()) {
    if (ops.empty()) continue;
    const TreeParentInfo info = t.get_parent_with_id(node);
    auto& line = out[node];
    line.first = fmt::format("{} {} {}@{}", info.parent.debug(),
                             info.position ? info.position->to_string() : std::string("-"),
                             info.last_id.counter, info.last_id.peer);
    for (const MoveLamportAndID& m : ops) line.second.emplace_back(IdLp{m.lamport, m.id.peer}, m.effected);
  }
  return out;
}

TEST(TreeReplayCacheTest, OpsPlacedInPlaceEndAsAFullReplayInOrder) {
  std::size_t in_place = 0, replayed_again = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    auto rng = support::Xoshiro256PlusPlus::seed_from_u64(seed);
    std::vector<RandomOp> history = random_tree_history(rng);
    for (std::size_t i = history.size(); i > 1; --i)
      std::swap(history[i - 1], history[rng.next_u64() % i]);
    TreeCacheForDiff fast, full;
    std::map<IdLp, RandomOp> held;
    for (const RandomOp& o : history) {
      if (fast.commutes_with_later(*o.op, o.key)) {
        ++in_place;
        fast.apply(as_move(o));
      } else {
        ++replayed_again;
        apply_by_replay(fast, held, o);
      }
      apply_by_replay(full, held, o);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      held.emplace(o.key, o);
      TreeCacheForDiff fresh;
      for (const auto& [key, h] : held) fresh.apply(as_move(h));
      const auto expected = replay_lines(fresh);
      ASSERT_EQ(replay_lines(fast), expected) << "after " << o.key.lamport << "@" << o.key.peer;
      ASSERT_EQ(replay_lines(full), expected) << "after " << o.key.lamport << "@" << o.key.peer;
    }
  }
  // Both ways are taken often enough to be compared.
  EXPECT_GT(in_place, 500u);
  EXPECT_GT(replayed_again, 500u);
}

}  // namespace
}  // namespace vesk_internal
