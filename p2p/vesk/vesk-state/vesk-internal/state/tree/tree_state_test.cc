/*
 * Exercises one movable-tree container from three sides: moves and sibling order in memory, the
 * events that imports and checkouts produce, and the snapshot bytes. Most tests grow a tree
 * through `Tree::create`, which asks the state for a position and then moves the new node there
 * under a rising clock; others call `mov` with positions chosen by hand to force ties. The
 * snapshot tests encode a state, decode it and compare, or build the bytes row by row with
 * `snapshot` so that broken tables reach the decoder. Random tests use fixed seeds, so a failure
 * repeats.
 */
#include "vesk-internal/state/tree/tree_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "strevel/columnar.h"
#include "vesk-internal/block/position_arena.h"
#include "vesk-internal/state/decode_helpers.h"

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_common::Lamport;
using vesk_common::VeskTreeError;
using Ext = delta::TreeExternalDiff;
using Int = delta::TreeInternalDiff;

// The decode calls below pass this same index and the peer 7 that the states are built with, so a
// decoded tree can equal the one it came from.
const ContainerIdx kIdx = ContainerIdx::from_index_and_type(3, vesk_common::ContainerType::Tree);

// Peer 1 by default; the counter alone tells the nodes of most tests apart.
TreeID node(Counter c, PeerID p = 1) {
  return {p, c};
}
// Lamport comes first here, while `IdFull` takes peer, lamport, counter. Sibling order breaks ties
// by lamport and then peer, so tests that share a position choose the lamport with care.
IdFull op(Lamport l, PeerID p = 1, Counter c = 0) {
  return {p, l, c};
}
// Raw position bytes, so a test can give several siblings the same position, which the generator
// would not hand out by itself.
FractionalIndex pos(std::initializer_list<std::uint8_t> b) {
  return FractionalIndex::from_bytes(Bytes(b));
}

// A tree with its own lamport clock. The clock steps before each use, so the first node gets
// lamport 1 and no two creates share a sibling key.
struct Tree {
  TreeState t{kIdx, 7};
  Lamport clock = 0;
  // `index` is the place among the parent's present children. The generated position is used
  // without looking at `g.kind`, so this fits only parents whose children hold distinct positions,
  // where no sibling has to be rearranged.
  void create(TreeID id, std::optional<TreeID> parent, std::size_t index = 0) {
    auto g = t.generate_position_at(id, tree_parent_of(parent), index);
    // A fatal assertion in a helper leaves only the helper: a refused create is reported, but the
    // calling test runs on.
    ASSERT_TRUE(
        t.mov(id, tree_parent_of(parent), op(++clock, id.peer, id.counter), g.position, true));
  }
};

// Builds the chain 0 > 1 > 2, then tries the refused moves: a node under itself, under its
// grandchild, and under a parent that was never created.
TEST(TreeStateTest, MovesAreCheckedForCyclesAndParents) {
  Tree tr;
  tr.create(node(0), std::nullopt);
  tr.create(node(1), node(0));
  tr.create(node(2), node(1));
  auto self = tr.t.mov(node(0), TreeParentId::node(node(0)), op(9), std::nullopt, true);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().tree_error().kind(), VeskTreeError::Kind::CyclicMoveError);
  auto under_child = tr.t.apply_local_op(TreeOp::move(node(0), node(2), pos({0x80})), op(10));
  ASSERT_FALSE(under_child);
  EXPECT_EQ(under_child.error().tree_error().kind(), VeskTreeError::Kind::CyclicMoveError);
  auto missing = tr.t.mov(node(1), TreeParentId::node(node(42)), op(11), std::nullopt, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().tree_error(), VeskTreeError::TreeNodeParentNotFound(node(42)));
  // The refused move must leave the old parent in place, not just return an error.
  EXPECT_EQ(tr.t.nodes().at(node(1)).parent, TreeParentId::node(node(0)));

  // Removing node 1 returns the meta container of that node alone; its child 2 is not listed.
  auto deleted = tr.t.apply_local_op(TreeOp::remove(node(1)), op(12));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, std::vector<ContainerID>{tree_meta_container(node(1))});
  // Node 2 still hangs under node 1, so it counts as deleted only through its ancestor. It loses
  // its child index, yet `get_child_containers` goes on counting it among the three.
  EXPECT_EQ(tr.t.is_node_deleted(node(2)), true);
  EXPECT_FALSE(tr.t.get_child_index(tree_meta_container(node(2))));
  EXPECT_EQ(tr.t.get_child_index(tree_meta_container(node(0))), node(0));
  EXPECT_EQ(tr.t.get_child_containers().size(), 3u);
  // An unknown node yields an empty optional. An optional that held `false` would be truthy here
  // and fail the check.
  EXPECT_FALSE(tr.t.is_node_deleted(node(5)));
}

TEST(TreeStateTest, ManySiblingsAgreeWithAModel) {
  // Children of one parent against a sorted model, past the upgrade to the
  // tree form.
  std::mt19937_64 rng(3);
  // The model is a vector kept sorted by position, lamport and peer, the order the child list has
  // to reproduce.
  TreeState t(kIdx, 7);
  std::vector<std::pair<NodePosition, TreeID>> model;
  for (Counter i = 0; i < 200; ++i) {
    // Five positions, 50 lamports and three peers give 750 possible keys for 200 draws: many nodes
    // share a position, so the tie-break is tested as well.
    const NodePosition p{pos({static_cast<std::uint8_t>(rng() % 5 + 1), 0x80}),
                         {static_cast<Lamport>(rng() % 50), rng() % 3}};
    // A sibling key must be unique under its parent, so a draw that repeats a present key is
    // dropped.
    if (std::any_of(model.begin(), model.end(), [&](const auto& m) { return m.first == p; }))
      continue;
    ASSERT_TRUE(t.mov(node(i), TreeParentId::root(), IdFull{p.idlp.peer, p.idlp.lamport, i},
                      p.position, true));
    model.insert(std::lower_bound(model.begin(), model.end(), p,
                                  [](const auto& m, const NodePosition& x) { return m.first < x; }),
                 {p, node(i)});
    // About one insert in four is followed by a delete, which takes the victim out of the root's
    // list by moving it under the deleted parent. The victim may be the node just added, so the
    // list can become empty.
    if (rng() % 4 == 0) {
      const auto victim = model[rng() % model.size()].second;
      ASSERT_TRUE(t.mov(victim, TreeParentId::deleted(), op(1000 + i), std::nullopt, true));
      std::erase_if(model, [&](const auto& m) { return m.second == victim; });
    }
    const NodeChildren* c = t.children_of(TreeParentId::root());
    ASSERT_EQ(c->len(), model.size());
    EXPECT_EQ(c->is_btree(), model.size() > 16 || c->is_btree());
    // Checks every seventh place in both directions, id to index and index to id.
    for (std::size_t k = 0; k < model.size(); k += 7) {
      ASSERT_EQ(c->index_of(model[k].second), k);
      ASSERT_EQ(c->at(k)->second, model[k].second);
    }
  }
  EXPECT_TRUE(t.children_of(TreeParentId::root())->is_btree());
}

TEST(TreeStateTest, PositionsForNewChildren) {
  TreeState t(kIdx, 7);
  // With no siblings there is nothing to fit between, so the default position comes back.
  auto first = t.generate_position_at(node(0), TreeParentId::root(), 0);
  EXPECT_EQ(first.kind, FractionalIndexGenResult::Kind::Ok);
  EXPECT_EQ(first.position, FractionalIndex::default_index());
  // Three siblings share one position: a new node among them moves the
  // fewer siblings of its side, those before it below the position or
  // those after it above, up to the neighbours' positions.
  for (Counter i = 0; i < 3; ++i)
    ASSERT_TRUE(t.mov(node(i), TreeParentId::root(), op(i + 1), pos({0x80}), true));
  // Node 3 closes the run from above: siblings moved after the new node must stay below 0x90.
  ASSERT_TRUE(t.mov(node(3), TreeParentId::root(), op(9), pos({0x90}), true));
  // At index 1 the run has one sibling before the new place (node 0) and two after it (1 and 2),
  // so node 0 is the one to move, below the new node, and both go below 0x80.
  auto between_first_two = t.generate_position_at(node(9), TreeParentId::root(), 1);
  ASSERT_EQ(between_first_two.kind, FractionalIndexGenResult::Kind::Rearrange);
  ASSERT_EQ(between_first_two.rearrange.size(), 2u);
  EXPECT_TRUE(between_first_two.moved_before);
  EXPECT_EQ(between_first_two.first_moved_index, 0u);
  EXPECT_EQ(between_first_two.rearrange[0].first, node(9));
  EXPECT_EQ(between_first_two.rearrange[1].first, node(0));
  EXPECT_TRUE(between_first_two.rearrange[1].second < between_first_two.rearrange[0].second);
  EXPECT_TRUE(between_first_two.rearrange[0].second < pos({0x80}));
  // At index 2 only node 2 lies after the new place. Its index is given as 3 because the new node
  // takes 2 and pushes it up by one.
  auto between_last_two = t.generate_position_at(node(9), TreeParentId::root(), 2);
  ASSERT_EQ(between_last_two.rearrange.size(), 2u);
  EXPECT_FALSE(between_last_two.moved_before);
  EXPECT_EQ(between_last_two.first_moved_index, 3u);
  EXPECT_EQ(between_last_two.rearrange[1].first, node(2));
  EXPECT_TRUE(pos({0x80}) < between_last_two.rearrange[0].second);
  EXPECT_TRUE(between_last_two.rearrange[0].second < between_last_two.rearrange[1].second);
  EXPECT_TRUE(between_last_two.rearrange[1].second < pos({0x90}));
}

// A long run of one position: a new node near either end of it moves only
// the siblings between it and that end.
TEST(TreeStateTest, NewChildInALongRunOfOnePositionMovesTheFewerSide) {
  TreeState t(kIdx, 7);
  constexpr Counter kRun = 2000;
  for (Counter i = 0; i < kRun; ++i)
    ASSERT_TRUE(t.mov(node(i), TreeParentId::root(), op(i + 1), pos({0x80}), true));
  // `moved` is the smaller of `index` and `kRun - index`: 1996 leaves 4 siblings behind it, and
  // the middle, 1000, is a tie that moves 1000 on either side.
  const struct {
    std::size_t index, moved;
  } cases[] = {{1, 1}, {3, 3}, {kRun - 1, 1}, {kRun - 4, 4}, {kRun / 2, kRun / 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto r = t.generate_position_at(node(kRun), TreeParentId::root(), c.index);
    ASSERT_EQ(r.kind, FractionalIndexGenResult::Kind::Rearrange);
    // The extra entry is the new node, which heads the list.
    EXPECT_EQ(r.rearrange.size(), c.moved + 1);
  }
}

// A run between siblings of other positions: the moved ones are those of
// the run between the new place and its nearer end, and their new
// positions stay between the run's key and the next sibling's.
TEST(TreeStateTest, NewChildInARunBetweenOtherPositionsMovesOnlyThatRunsSide) {
  TreeState t(kIdx, 7);
  constexpr Counter kBefore = 3, kRun = 40, kAfter = 3;
  // Counter and lamport rise with the position across the three groups, so a node's counter is
  // also its index: 0 to 2 at 0x40, 3 to 42 at 0x80, 43 to 45 at 0xC0.
  Counter n = 0;
  for (; n < kBefore; ++n) ASSERT_TRUE(t.mov(node(n), TreeParentId::root(), op(n + 1), pos({0x40}), true));
  for (; n < kBefore + kRun; ++n) ASSERT_TRUE(t.mov(node(n), TreeParentId::root(), op(n + 1), pos({0x80}), true));
  for (; n < kBefore + kRun + kAfter; ++n)
    ASSERT_TRUE(t.mov(node(n), TreeParentId::root(), op(n + 1), pos({0xC0}), true));
  // Index 8 has five run members before it (3 to 7), and these move. Index 40 has three after it
  // (40 to 42); the first of them is reported at 41, past the new node.
  const struct {
    std::size_t index;
    bool before;
    std::size_t first_moved, moved;
  } cases[] = {{kBefore + 5, true, kBefore, 5}, {kBefore + kRun - 3, false, kBefore + kRun - 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto r = t.generate_position_at(node(999), TreeParentId::root(), c.index);
    ASSERT_EQ(r.kind, FractionalIndexGenResult::Kind::Rearrange);
    EXPECT_EQ(r.moved_before, c.before);
    EXPECT_EQ(r.first_moved_index, c.first_moved);
    ASSERT_EQ(r.rearrange.size(), c.moved + 1);
    // Moved siblings go into the gap on their own side of the run: between 0x40 and 0x80 if before
    // the new node, between 0x80 and 0xC0 if after.
    const FractionalIndex low = c.before ? pos({0x40}) : pos({0x80});
    const FractionalIndex high = c.before ? pos({0x80}) : pos({0xC0});
    for (std::size_t i = 1; i <= c.moved; ++i) {
      // Turns an entry into the node's index before the insert; entry 0 is the new node, so the
      // siblings start at 1.
      const std::size_t at = c.before ? kBefore + i - 1 : c.index + i - 1;
      EXPECT_EQ(r.rearrange[i].first, node(static_cast<Counter>(at)));
      EXPECT_LT(low, r.rearrange[i].second);
      EXPECT_LT(r.rearrange[i].second, high);
    }
  }
}

// Starts from nodes 0 and 2 at the root, with node 1 under node 0, and feeds in one change at a
// time. Each step builds on the state the previous one left.
TEST(TreeStateTest, ImportEvents) {
  Tree tr;
  tr.create(node(0), std::nullopt);
  tr.create(node(1), node(0));
  tr.create(node(2), std::nullopt, 1);
  // Wraps one action in a delta of its own, stamped by peer 2 with the next lamport, and returns
  // the events it caused. The clock advances for refused moves too.
  auto apply = [&](Int action, TreeID target, DiffMode mode = DiffMode::Import) {
    return tr.t
        .apply_diff_and_convert(delta::TreeDelta{{{target, std::move(action), op(++tr.clock, 2)}}},
                                mode)
        .diff;
  };
  // Refused moves are skipped silently.
  EXPECT_TRUE(apply(Int::move(TreeParentId::node(node(99)), pos({0x80})), node(2)).empty());
  // Node 1 is a child of node 0, so this would close a cycle. Import has no error to return; the
  // empty diff and the unchanged parent show the refusal.
  EXPECT_TRUE(apply(Int::move(TreeParentId::node(node(1)), pos({0x80})), node(0)).empty());
  EXPECT_EQ(tr.t.nodes().at(node(0)).parent, TreeParentId::root());
  // The same place again changes nothing visible.
  const FractionalIndex p2 = *tr.t.nodes().at(node(2)).position;
  EXPECT_TRUE(apply(Int::move(TreeParentId::root(), p2), node(2)).empty());
  // A deleted subtree that comes back is created whole.
  auto del = apply(Int::delete_(TreeParentId::deleted(), std::nullopt), node(0));
  // One event covers the subtree: it names the place node 0 left, and node 1 gets none of its own.
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].action, Ext::delete_(TreeParentId::root(), 0));
  auto back = apply(Int::move(TreeParentId::node(node(2)), pos({0x80})), node(0));
  // The action was a move, but observers had lost both nodes, so they are reported as creates,
  // parent before child.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].target, node(0));
  EXPECT_EQ(back[0].action, Ext::create(TreeParentId::node(node(2)), 0, pos({0x80})));
  EXPECT_EQ(back[1].target, node(1));
  EXPECT_EQ(back[1].action.kind, Ext::Kind::Create);
  EXPECT_EQ(back[1].action.parent, TreeParentId::node(node(0)));
  // Uncreate takes the node out of the table, whereas a delete keeps it under the deleted parent.
  // The event is a plain delete either way.
  auto un = apply(Int::uncreate(), node(1), DiffMode::Checkout);
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0].action, Ext::delete_(TreeParentId::node(node(0)), 0));
  EXPECT_FALSE(tr.t.nodes().contains(node(1)));
}

// The outer list holds root nodes only; the others nest in `children`. Ids read as counter@peer,
// and `index` counts within one parent.
TEST(TreeStateTest, Value) {
  Tree tr;
  tr.create(node(0, 5), std::nullopt);
  tr.create(node(1, 5), node(0, 5), 0);
  tr.create(node(2, 5), node(0, 5), 1);
  const VeskValue v = tr.t.get_value();
  ASSERT_EQ(v.as_list()->size(), 1u);
  const auto& root = *(*v.as_list())[0].as_map();
  EXPECT_EQ(*root.find("id"), VeskValue::String("0@5"));
  EXPECT_TRUE(root.find("parent")->is_null());
  const auto& kids = *root.find("children")->as_list();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(*kids[0].as_map()->find("index"), VeskValue::I64(0));
  EXPECT_EQ(*kids[1].as_map()->find("index"), VeskValue::I64(1));
  EXPECT_EQ(*kids[1].as_map()->find("parent"), VeskValue::String("0@5"));
  EXPECT_EQ(*kids[0].as_map()->find("meta"), VeskValue::Container(tree_meta_container(node(1, 5))));
  // One entry for each of the three nodes, nested ones included.
  EXPECT_EQ(tr.t.to_diff().diff.size(), 3u);
}

// --- snapshots ----------------------------------------------------------------

Bytes encode(const TreeState& t) {
  Bytes b;
  t.encode_snapshot_fast(b);
  return b;
}

TEST(TreeSnapshot, EmptyTreeBytes) {
  TreeState t(kIdx, 7);
  const Bytes b = encode(t);
  // Pins the exact bytes: a layout change made in encoder and decoder alike would still pass a
  // round trip but fails here.
  EXPECT_EQ(b, (Bytes{0, 4, 2, 0, 0, 5, 0, 0, 0, 0, 1, 0, 5, 1, 2, 0, 1, 0, 0}));
  auto back = TreeState::decode_snapshot_fast(kIdx, 7, b);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->is_empty());
}

TEST(TreeSnapshot, RandomTreesRoundTripByteExact) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 30; ++round) {
    Tree tr;
    std::vector<TreeID> made;
    for (Counter i = 0; i < 60; ++i) {
      const TreeID id = node(i, 1 + rng() % 3);
      std::optional<TreeID> parent;
      // About two nodes in three get a random earlier node as parent; one that is deleted, itself
      // or by an ancestor, is swapped for the root.
      if (!made.empty() && rng() % 3) parent = made[rng() % made.size()];
      if (parent && tr.t.is_node_deleted(*parent).value_or(false)) parent.reset();
      // A parent that never had a child may have no list at all, which counts as length 0. The
      // index may equal the length, which appends.
      const std::size_t n = tr.t.children_of(tree_parent_of(parent))
                                ? tr.t.children_of(tree_parent_of(parent))->len()
                                : 0;
      tr.create(id, parent, rng() % (n + 1));
      made.push_back(id);
      // The pick may already be deleted; removing it again has to succeed as well.
      if (rng() % 6 == 0) {
        ASSERT_TRUE(tr.t.apply_local_op(TreeOp::remove(made[rng() % made.size()]), op(++tr.clock)));
      }
    }
    const Bytes b = encode(tr.t);
    auto back = TreeState::decode_snapshot_fast(kIdx, 7, b);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == tr.t);
    // The state keeps its nodes in unordered maps, whose iteration order may differ after a
    // rebuild, so equal bytes require that the encoder does not depend on it.
    EXPECT_EQ(encode(*back), b);
    EXPECT_EQ(back->get_value(), tr.t.get_value());
  }
}

// Hand-made snapshots: rows in any order, with any parent codes.
struct IdRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&IdRow::peer_idx>,
                                   strevel::DeltaRleColumn<&IdRow::counter>>;
};
// Plain integers stand where a real state has checked links, so a row can name a parent or a
// position that does not exist.
struct NRow {
  std::uint64_t parent = 0;
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int32_t delta = 0;
  std::uint64_t position = 0;
  using Columns = strevel::Columns<
      strevel::DeltaRleColumn<&NRow::parent>, strevel::DeltaRleColumn<&NRow::peer_idx>,
      strevel::DeltaRleColumn<&NRow::counter>, strevel::DeltaRleColumn<&NRow::delta>,
      strevel::GenericColumn<&NRow::position>>;
};

// Nodes (counter, parent code, lamport, position index) of peer 1 over the
// positions [80], [90].
Bytes snapshot(const std::vector<std::array<std::int64_t, 4>>& nodes) {
  Bytes out;
  state::encode_peer_table(std::vector<PeerID>{1}, out);
  std::vector<IdRow> ids;
  std::vector<NRow> rows;
  for (const auto& n : nodes) {
    ids.push_back({0, static_cast<std::int32_t>(n[0])});
    // With the move's counter fixed at 0, the delta column carries the lamport itself.
    rows.push_back({static_cast<std::uint64_t>(n[1]), 0, 0, static_cast<std::int32_t>(n[2]),
                    static_cast<std::uint64_t>(n[3])});
  }
  support::record::Writer w(out);
  w.usize(4);
  // `w` and `write_table` append to the same buffer, so the order of these calls is the byte
  // order.
  strevel::write_table(out, std::span<const IdRow>(ids));
  strevel::write_table(out, std::span<const NRow>(rows));
  const Bytes a{0x80};
  const Bytes b{0x90};
  // Views of `a` and `b`, which must live until the arena is encoded. Two entries make 2 the first
  // position index out of range.
  const std::vector<std::span<const std::uint8_t>> positions{a, b};
  w.bytes(encoding::PositionArena::from_positions(positions).encode());
  w.bytes({});
  return out;
}

std::string decode_msg(const Bytes& b) {
  auto t = TreeState::decode_snapshot_fast(kIdx, 7, b);
  return t ? "ok" : t.error().message();
}

TEST(TreeSnapshot, RefusesBadRowsAndCycles) {
  const std::string p = "Decode error: (Decode tree state failed: ";
  // Code 2 is row 0, so node 1 sits under node 0. With two rows the last usable code is 3, which
  // is why 4 is refused next.
  EXPECT_EQ(decode_msg(snapshot({{0, 0, 1, 0}, {1, 2, 2, 0}})), "ok");
  EXPECT_EQ(decode_msg(snapshot({{0, 0, 1, 0}, {1, 4, 2, 0}})), p + "parent index out of range)");
  EXPECT_EQ(decode_msg(snapshot({{0, 0, 1, 0}, {0, 0, 2, 1}})), p + "duplicate node id)");
  // Same parent, position, lamport and peer: nothing would be left to order the two by.
  EXPECT_EQ(decode_msg(snapshot({{0, 0, 5, 0}, {1, 0, 5, 0}})), p + "duplicate sibling position)");
  EXPECT_EQ(decode_msg(snapshot({{0, 0, 1, 2}})), p + "fractional index out of range)");
  // Row 0 names row 1 as its parent and row 1 names row 0; the next case is a row that names
  // itself.
  EXPECT_EQ(decode_msg(snapshot({{0, 3, 1, 0}, {1, 2, 2, 0}})), p + "parent cycle)");
  EXPECT_EQ(decode_msg(snapshot({{0, 2, 1, 0}})), p + "parent cycle)");
  EXPECT_EQ(decode_msg(snapshot({{-1, 0, 1, 0}})), p + "negative counter)");
  Bytes cut = snapshot({{0, 0, 1, 0}});
  cut.resize(cut.size() - 4);
  // Only the start of the message is compared, as the rest depends on where the cut fell.
  EXPECT_EQ(decode_msg(cut).rfind(p + "invalid metadata: ", 0), 0u);
}

TEST(TreeSnapshot, SiblingOrderByPositionThenLamportThenPeer) {
  // Written out of sibling order: read back sorted.
  auto t = TreeState::decode_snapshot_fast(kIdx, 7,
                                           snapshot({{0, 0, 9, 1}, {1, 0, 3, 0}, {2, 0, 2, 1}}));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->children_of(TreeParentId::root())->ids(),
            (std::vector<TreeID>{node(1), node(2), node(0)}));
  // Compares the decoded trees, not the bytes, since the hand-made rows came in an order of their
  // own.
  const Bytes again = encode(*t);
  auto u = TreeState::decode_snapshot_fast(kIdx, 7, again);
  ASSERT_TRUE(u);
  EXPECT_TRUE(*u == *t);
}

}  // namespace
}  // namespace vesk_internal
