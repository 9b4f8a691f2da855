// The behaviour the tree pins beyond what the random runs check: shapes after
// bulk builds, splits and repairs, the finders' boundary rules, the cursor
// step, the iterators' bounds, leaf and range updates, drains, debug forms and
// the fatal texts.
#include "fanleaf/btree.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fanleaf/testing/units.h"

namespace fanleaf {
namespace {
using testing::check_invariants;
using testing::DiffTrait;
using testing::flatten;
using testing::LenSum;
using testing::Units;
using Tree = BTree<DiffTrait>;
using LF = LengthFinder<DiffTrait>;
using Ids = std::vector<std::uint32_t>;

// Units id, id + 1, ... of the given length.
Units run(std::uint32_t id, std::size_t len = 1, std::uint8_t group = 0) {
  // A length of 0 gives an element with no units, which the tests use for empty elements. Elements
  // of group 0 stay separate leaves when pushed side by side, while two neighbours of group 1
  // join, so the group decides how many leaves a test ends up with.
  Units u{{}, group};
  for (std::size_t i = 0; i < len; ++i) u.v.push_back(id + static_cast<std::uint32_t>(i));
  return u;
}

// n one-unit elements 0..n-1, built in bulk (10 per node).
Tree bulk(std::size_t n) {
  std::vector<Units> e;
  for (std::size_t i = 0; i < n; ++i) e.push_back(run(static_cast<std::uint32_t>(i)));
  // The build makes one leaf per element, so id i is the leaf at position i. With 10 children per
  // node, leaf 13 sits in the second bottom node at slot 3; many expectations below rest on this
  // arithmetic.
  return Tree::from_iter(e);
}

// Elements of the given lengths pushed one by one; ids run on.
Tree pushed(std::initializer_list<std::size_t> lens, std::uint8_t group = 0) {
  // Going through `push` rather than the bulk build lets a node fill up to 11 children before a
  // twelfth splits it, so up to 11 lengths give a tree whose root is the bottom node.
  Tree t;
  std::uint32_t id = 0;
  for (std::size_t len : lens) {
    t.push(run(id, len, group));
    id += static_cast<std::uint32_t>(len);
  }
  return t;
}

// The leaves in sequence order, as a snapshot: the indices outlive changes to the tree, but the
// order and the membership are those at the time of the call.
std::vector<LeafIndex> leaves(const Tree& t) {
  std::vector<LeafIndex> out;
  for (std::optional<LeafIndex> l = t.first_leaf(); l;) {
    out.push_back(*l);
    std::optional<Cursor> n = t.next_elem(*l);
    l = n ? std::optional<LeafIndex>(n->leaf) : std::nullopt;
  }
  return out;
}

// The children of `n` must be internal nodes. On a bottom node the inner `get_internal` would be
// handed a leaf index, which is fatal.
std::vector<std::size_t> child_counts(const Tree& t, ArenaIndex n) {
  std::vector<std::size_t> out;
  for (const auto& c : t.get_internal(n)->children) out.push_back(t.get_internal(c.index)->children.size());
  return out;
}

ArenaIndex child(const Tree& t, ArenaIndex n, std::size_t i) { return t.get_internal(n)->children[i].index; }

// Dereferences the query's result, so the tree must hold at least one element; a query on an empty
// tree gives none.
QueryResult at(const Tree& t, std::size_t pos) { return *t.query_with_finder_return<LF>(pos).first; }

// --- nodes, indices, debug forms --------------------------------------------

TEST(Nodes, EndLeavesOfEmptySingleAndEmptiedTrees) {
  Tree t;
  EXPECT_FALSE(t.first_leaf());
  EXPECT_FALSE(t.last_leaf());
  EXPECT_EQ(t.root_cache(), LenSum{});
  Cursor c = t.push(run(1, 3));
  EXPECT_EQ(t.first_leaf(), c.leaf);
  EXPECT_EQ(t.last_leaf(), c.leaf);
  // Removing the sole leaf must bring the tree back to its initial state: no end leaves and a zero
  // summary, with the root node still there.
  EXPECT_TRUE(t.remove_leaf(c.leaf));
  EXPECT_FALSE(t.first_leaf());
  EXPECT_FALSE(t.last_leaf());
  EXPECT_EQ(t.root_cache(), LenSum{});
}

TEST(Nodes, WrongKindStops) {
  // A death test runs the statement in a child process and matches its error output, so the fixed
  // texts are part of what is pinned.
  EXPECT_DEATH((void)ArenaIndex::internal({1, 0}).unwrap_leaf(), "unwrap_leaf on internal node");
  EXPECT_DEATH((void)ArenaIndex::leaf({1, 0}).unwrap_internal(), "unwrap_internal on leaf node");
}

TEST(Nodes, DebugForms) {
  EXPECT_EQ(fmt::format("{}", ArenaIndex::leaf({1, 2})), "Leaf(Index { slot: 1, generation: 2 })");
  EXPECT_EQ(fmt::format("{}", ArenaIndex::internal({3, 0})), "Internal(Index { slot: 3, generation: 0 })");
  EXPECT_EQ(fmt::format("{}", LeafIndex({1, 2})), "LeafIndex(Index { slot: 1, generation: 2 })");
  EXPECT_EQ(fmt::format("{}", Child<LenSum>{ArenaIndex::internal({3, 0}), {2, 5}}),
            "Child { index: Internal(Index { slot: 3, generation: 0 }), cache: LenSum { len: 2, sum: 5 } }");
  EXPECT_EQ(fmt::format("{}", Idx{ArenaIndex::leaf({0, 0}), 4}), "Idx { arena: Leaf(Index { slot: 0, generation: 0 }), arr: 4 }");
  EXPECT_EQ(fmt::format("{:#}", ArenaIndex::leaf({1, 2})),
            "Leaf(\n    Index {\n        slot: 1,\n        generation: 2,\n    },\n)");
  EXPECT_EQ(fmt::format("{:#}", Idx{ArenaIndex::leaf({0, 0}), 4}),
            "Idx {\n    arena: Leaf(\n        Index {\n            slot: 0,\n            generation: 0,\n        },\n    ),\n"
            "    arr: 4,\n}");
}

TEST(Nodes, CopiesAreIndependent) {
  Tree t = bulk(30);
  Tree copy = t;
  // The index is taken from `t` but is used on `copy` as well: copying the arenas keeps slots and
  // generations, so it names the corresponding leaf in both trees.
  LeafIndex l = leaves(t)[3];
  // Clearing the element makes `update_leaf` remove the leaf, so `t` drops from 30 to 29 units
  // while the copy still finds id 3 under the same index.
  t.update_leaf(l, [](Units& e) { e.v.clear(); return ElemUpdate<Units>{true}; });
  EXPECT_EQ(copy.get_elem(l).v, Ids{3});
  EXPECT_EQ(copy.root_cache().len, 30);
  EXPECT_EQ(t.root_cache().len, 29);
  EXPECT_EQ(check_invariants(copy), "");

  // Appends to a copy and to its original change only the tree appended to.
  Tree a = pushed({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // Copied after 20 appends, when `a` may already remember the way to its last leaf by node
  // address. The copy must not inherit those addresses, or its appends would write into the nodes
  // of `a`. The push to `a` comes after those to `b`, so it also shows that the remembered way of
  // `a` was left intact.
  Tree b = a;
  for (std::uint32_t i = 0; i < 30; ++i) b.push(run(100 + i));
  a.push(run(200));
  EXPECT_EQ(flatten(a).size(), 21u);
  EXPECT_EQ(flatten(a).back(), 200u);
  EXPECT_EQ(flatten(b).size(), 50u);
  EXPECT_EQ(flatten(b).back(), 129u);
  EXPECT_EQ(check_invariants(a), "");
  EXPECT_EQ(check_invariants(b), "");
}

TEST(Nodes, LeafIndexSurvivesSplitsAndMerges) {
  Tree t;
  std::vector<std::pair<LeafIndex, std::uint32_t>> kept;
  // 300 appends force splits at several levels, and the removals down to 20 leaves force merges.
  // The index returned by each push is kept throughout, with its id to compare against.
  for (std::uint32_t i = 0; i < 300; ++i) kept.emplace_back(t.push(run(i)).leaf, i);
  std::mt19937 rng(5);
  while (kept.size() > 20) {
    std::size_t k = std::uniform_int_distribution<std::size_t>(0, kept.size() - 1)(rng);
    ASSERT_TRUE(t.remove_leaf(kept[k].first));
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
    // Checked after every single removal, since a repair moves leaf entries between nodes; the
    // leaf's own place in its arena must not move with them.
    for (const auto& [leaf, id] : kept) ASSERT_EQ(t.get_elem(leaf).v, Ids{id});
  }
  EXPECT_EQ(check_invariants(t), "");
}

// --- paths, siblings, cursors -------------------------------------------------

TEST(Paths, ShapesOfPaths) {
  Tree empty;
  Path root_path = empty.get_path(empty.root());
  ASSERT_EQ(root_path.size(), 1u);
  // The path to the root is one entry whose slot is 0, although the root has no parent to be
  // placed in.
  EXPECT_EQ(root_path[0], (Idx{empty.root(), 0}));

  Tree one = pushed({1, 1, 1});
  Path p = one.get_path(leaves(one)[1]);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], (Idx{leaves(one)[1], 1}));

  // 101 leaves make 11 bottom nodes, which need two nodes above them (10 and 1), which need a
  // root. A leaf's path therefore has 4 entries: root, top node, bottom node, leaf.
  Tree deep = bulk(101);
  for (LeafIndex l : leaves(deep)) {
    Path lp = deep.get_path(l);
    ASSERT_EQ(lp.size(), 4u);
    // Entry k carries the slot at which its node hangs in the node of entry k - 1, so following
    // the slots down from the root must lead to the same nodes.
    for (std::size_t k = 1; k < lp.size(); ++k) EXPECT_EQ(child(deep, lp[k - 1].arena, lp[k].arr), lp[k].arena);
  }
}

TEST(Paths, NextSibling) {
  Tree t = bulk(25);
  std::vector<LeafIndex> ls = leaves(t);
  Path single = t.get_path(t.root());
  EXPECT_FALSE(t.next_sibling(single));

  Path last = t.get_path(ls.back());
  // A step that finds no sibling must leave the path as it was, so the caller can go on using it;
  // the copy is there to prove that.
  Path copy = last;
  EXPECT_FALSE(t.next_sibling(last));
  EXPECT_EQ(last, copy);

  // Leaf 9 is the last in its node, so the step has to climb to the root, move from slot 0 to slot
  // 1 and come down at slot 0 of the second node. Afterwards the path equals the one computed
  // afresh for leaf 10.
  Path p = t.get_path(ls[9]);
  ASSERT_TRUE(t.next_sibling(p));
  EXPECT_EQ(p, t.get_path(ls[10]));
  EXPECT_EQ(p[1].arr, 1);
}

TEST(Paths, SameLevelNeighbours) {
  Tree t = bulk(101);
  std::vector<LeafIndex> ls = leaves(t);
  EXPECT_FALSE(t.next_same_level_in_node(t.root()));
  EXPECT_FALSE(t.next_same_level_in_node(ls.back()));
  EXPECT_FALSE(t.prev_same_level_in_node(ls.front()));
  EXPECT_EQ(t.next_same_level_in_node(ls[9]), ls[10].arena());
  EXPECT_EQ(t.prev_same_level_in_node(ls[10]), ls[9].arena());
  // The last bottom node under the first top node, and the first under the second.
  ArenaIndex b9 = child(t, child(t, t.root(), 0), 9);
  // These two bottom nodes are adjacent in sequence but have different parents, so finding one
  // from the other means crossing at the root, one level further up than a step between leaves 9
  // and 10.
  ArenaIndex b10 = child(t, child(t, t.root(), 1), 0);
  EXPECT_EQ(t.next_same_level_in_node(b9), b10);
  EXPECT_EQ(t.prev_same_level_in_node(b10), b9);
  EXPECT_EQ(t.prev_elem(ls[1]), (Cursor{ls[0], 0}));
  EXPECT_FALSE(t.next_elem(ls.back()));
}

TEST(Paths, EndCursor) {
  EXPECT_FALSE(Tree().end_cursor());
  Tree t = pushed({2, 5});
  // The end cursor points past the last unit, at offset 5 of an element of length 5, and not at
  // its last unit.
  EXPECT_EQ(t.end_cursor(), (Cursor{leaves(t)[1], 5}));
}

TEST(Paths, ComparePositions) {
  Tree t = bulk(101);
  std::vector<LeafIndex> ls = leaves(t);
  EXPECT_EQ(t.compare_pos({ls[3], 0}, {ls[3], 0}), std::strong_ordering::equal);
  Tree one = pushed({4});
  LeafIndex l = leaves(one)[0];
  EXPECT_EQ(one.compare_pos({l, 1}, {l, 3}), std::strong_ordering::less);
  EXPECT_EQ(t.compare_pos({ls[4], 0}, {ls[2], 0}), std::strong_ordering::greater);
  EXPECT_EQ(t.compare_pos({ls[55], 0}, {ls[54], 0}), std::strong_ordering::greater);
  EXPECT_EQ(t.compare_pos({ls[0], 0}, {ls[100], 0}), std::strong_ordering::less);
  // Leaf 99 has slot 9 in its node and leaf 100 has slot 0 in its own, yet 99 comes first: the
  // order is decided where the two paths part, here at the root, and not by the leaves' slots.
  EXPECT_EQ(t.compare_pos({ls[99], 0}, {ls[100], 0}), std::strong_ordering::less);
}

TEST(Paths, ShiftByOneOffset) {
  // Two bottom nodes: e0..e9 and e10, e11. e8 and e9 have length 5, e10 is
  // empty, e11 has length 3.
  std::vector<Units> e;
  // Ids are spaced by 10 so that elements of up to 5 units share no id. The bulk build keeps the
  // empty element e10 as a leaf, which gives the step something to pass over.
  for (std::uint32_t i = 0; i < 12; ++i) e.push_back(run(i * 10, i == 8 || i == 9 ? 5 : (i == 10 ? 0 : i == 11 ? 3 : 1)));
  Tree t = Tree::from_iter(e);
  std::vector<LeafIndex> ls = leaves(t);
  struct Case {
    Cursor from;
    std::optional<Cursor> to;
  };
  // The first case stays inside its element. In the last, 2 + 1 = 3 reaches the end of e11, and
  // with no leaf after it the step gives none.
  const Case cases[] = {
      {{ls[9], 2}, Cursor{ls[9], 3}},
      // At the end of a node's last element the next node starts at offset 0,
      // passing over its empty first element.
      {{ls[9], 4}, Cursor{ls[11], 0}},
      // At the very end of an element the remainder carries into its successor.
      {{ls[8], 5}, Cursor{ls[9], 1}},
      {{ls[11], 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The step takes its cursor by reference, so it works on a local copy and the table stays as
    // written.
    Cursor cur = c.from;
    EXPECT_EQ(t.shift_path_by_one_offset(cur), c.to) << c.from.offset;
  }
}

// --- queries ---------------------------------------------------------------------

TEST(Queries, EmptyTreeGivesNoneAndTheUntouchedFinder) {
  Tree t;
  auto [r, f] = t.query_with_finder_return<LF>(7);
  EXPECT_FALSE(r);
  // With no children to look at, the finder comes back still owing all 7 units.
  EXPECT_EQ(f.left, 7u);
  EXPECT_FALSE(t.range(0, 1));
}

TEST(Queries, LengthFinderBoundaries) {
  // The leaves cover positions 0 to 2 and 3 to 6. A position on the border belongs to the element
  // that starts there, so 3 is leaf 1 at offset 0. Position 7 is the end of the last leaf and 9
  // lies past it: both land on the last leaf, at offsets 7 - 3 = 4 and 9 - 3 = 6, and are marked
  // not found.
  Tree t = pushed({3, 4});
  std::vector<LeafIndex> ls = leaves(t);
  struct Case {
    std::size_t target;
    std::size_t leaf;
    std::size_t offset;
    bool found;
  };
  for (const Case& c : {Case{0, 0, 0, true}, Case{3, 1, 0, true}, Case{6, 1, 3, true}, Case{7, 1, 4, false},
                        Case{9, 1, 6, false}}) {
    EXPECT_EQ(at(t, c.target), (QueryResult{{ls[c.leaf], c.offset}, c.found})) << c.target;
  }
  // Position 2 is the end of the first element and also the start of the empty one. The finder
  // passes over both and stops at the element that really holds a unit there.
  Tree gap = pushed({2, 0, 2});
  EXPECT_EQ(at(gap, 2), (QueryResult{{leaves(gap)[2], 0}, true}));

  auto r = t.range(10, 12);
  ASSERT_TRUE(r);
  // Both ends lie past the tree's 7 units, and their offsets keep the excess rather than being cut
  // to the element's length: 10 - 3 = 7 and 12 - 3 = 9.
  EXPECT_EQ(r->first, (QueryResult{{ls[1], 7}, false}));
  EXPECT_EQ(r->second, (QueryResult{{ls[1], 9}, false}));
}

TEST(Queries, LengthFinderReportsParentAndSlot) {
  Tree one = pushed({1, 1, 1});
  auto [r1, f1] = one.query_with_finder_return<LF>(2);
  // The finder reports a parent only when the descent passes through a child node. Here the root
  // itself is the bottom node, so the parent stays empty and the slot alone tells where the leaf
  // is.
  EXPECT_FALSE(f1.parent);
  EXPECT_EQ(f1.slot, 2);
  Tree two = bulk(25);
  auto [r2, f2] = two.query_with_finder_return<LF>(13);
  // Unit 13 passes over the first node's 10 units and has 3 left in the second node, hence its
  // slot 3.
  EXPECT_EQ(f2.parent, child(two, two.root(), 1).raw());
  EXPECT_EQ(f2.slot, 3);
  EXPECT_EQ(two.get_elem(r2->cursor.leaf).v, Ids{13});
}

TEST(Queries, VisitPreviousCaches) {
  Tree t = bulk(25);
  std::vector<LeafIndex> ls = leaves(t);
  auto visit = [&](Cursor c) {
    // One list records both kinds of item: a summary as its length, the final element as -(offset)
    // - 1. The extra 1 makes offset 0 show up as -1, so it can't be taken for an empty summary.
    std::vector<std::int64_t> seen;
    t.visit_previous_caches(c, [&](const PrecedingItem<DiffTrait>& item) {
      if (auto* cc = std::get_if<ChildCache<DiffTrait>>(&item)) {
        seen.push_back(cc->cache.len);
      } else {
        seen.push_back(-static_cast<std::int64_t>(std::get<ElemAndOffset<DiffTrait>>(item).offset) - 1);
      }
    });
    return seen;
  };
  EXPECT_EQ(visit({ls[0], 0}), (std::vector<std::int64_t>{-1}));
  // Two subtrees of 10, then the four earlier leaves of the last node, then the
  // element itself with its offset.
  EXPECT_EQ(visit({ls[24], 1}), (std::vector<std::int64_t>{10, 10, 1, 1, 1, 1, -2}));
}

// --- iteration -------------------------------------------------------------------

TEST(Iteration, AllElementsInOrder) {
  EXPECT_TRUE(flatten(Tree()).empty());
  EXPECT_EQ(flatten(pushed({1, 1})), (Ids{0, 1}));
  Ids want(101);
  for (std::uint32_t i = 0; i < 101; ++i) want[i] = i;
  EXPECT_EQ(flatten(bulk(101)), want);
}

TEST(Iteration, RangeBounds) {
  Tree t = pushed({5, 5, 5});
  std::vector<LeafIndex> ls = leaves(t);
  using Slices = std::vector<std::tuple<std::uint32_t, std::optional<std::size_t>, std::optional<std::size_t>>>;
  auto slices = [&](Bound s, Bound e) {
    Slices out;
    // An element is identified by its first unit, so leaves 0, 1 and 2 show up as 0, 5 and 10. An
    // end of a slice is left empty where the range runs on past that side of the element.
    for (const ElemSlice<Units>& x : t.iter_range(s, e)) out.emplace_back(x.elem.v[0], x.start, x.end);
    return out;
  };
  EXPECT_EQ(slices(Bound::included({ls[1], 1}), Bound::excluded({ls[1], 4})), (Slices{{5, 1, 4}}));
  // An excluded end at offset 0 leaves its leaf out altogether, so the element starting with 10
  // isn't yielded.
  EXPECT_EQ(slices(Bound::included({ls[0], 0}), Bound::excluded({ls[2], 0})),
            (Slices{{0, 0, std::nullopt}, {5, std::nullopt, std::nullopt}}));
  // The same end position as an included bound does yield its leaf, with a slice that ends at 0.
  EXPECT_EQ(slices(Bound::included({ls[0], 2}), Bound::included({ls[2], 0})),
            (Slices{{0, 2, std::nullopt}, {5, std::nullopt, std::nullopt}, {10, std::nullopt, 0}}));
  // With no bound given, the end is set to the end of the last element, so its slice carries the
  // explicit length 5 and not an empty end.
  EXPECT_EQ(slices(Bound::included({ls[1], 0}), Bound::unbounded()),
            (Slices{{5, 0, std::nullopt}, {10, std::nullopt, 5}}));
  Tree empty;
  std::size_t n = 0;
  for (const auto& x : empty.iter_range(Bound::unbounded(), Bound::unbounded())) n += x.elem.rle_len() + 1;
  // The 1 added per element makes the count rise even for an element of length 0, so a total of 0
  // proves that nothing was yielded.
  EXPECT_EQ(n, 0u);
  // A range can't start at an excluded bound; that is fatal rather than an empty range.
  EXPECT_DEATH((void)t.iter_range(Bound::excluded({ls[0], 0}), Bound::unbounded()), "entered unreachable code");
}

TEST(Iteration, FilterSkipsSubtrees) {
  Tree t = bulk(25);
  auto ids = [&](auto filter) {
    Ids out;
    for (const auto& x : t.iter_with_filter<int>(filter)) {
      // No value returned by the filter reaches the elements: they carry the starting value, which
      // is 0 for `int`.
      EXPECT_EQ(x.value, 0);
      out.push_back(x.elem.v[0]);
    }
    return out;
  };
  EXPECT_TRUE(ids([](const LenSum&) { return std::pair{false, 0}; }).empty());
  // Only the last subtree (of 5) and leaves are accepted.
  EXPECT_EQ(ids([](const LenSum& c) { return std::pair{c.len == 5 || c.len == 1, 0}; }), (Ids{20, 21, 22, 23, 24}));
}

// --- cache upkeep ------------------------------------------------------------------

TEST(CacheUpkeep, DifferencesOnlyWhenAllowedAndAdmitted) {
  Tree t = pushed({2, 2});
  LeafIndex l = leaves(t)[0];
  t.get_elem_mut(l).v[0] += 100;
  // The difference is deliberately absurd. As the caller forbids differences, it must be ignored
  // and the summaries recomputed: 6 + 100 = 106.
  t.recursive_update_cache(l, false, LenSum{999, 999});
  EXPECT_EQ(check_invariants(t), "");
  EXPECT_EQ(t.root_cache(), (LenSum{4, 106}));
  // Allowed and admitted: the given difference is what reaches the root.
  t.get_elem_mut(l).v[0] += 100;
  t.recursive_update_cache(l, true, LenSum{0, 1});
  // The unit grew by 100 but the given difference says 1, and the root moves from 106 to 107. The
  // difference is taken on trust, so a wrong one leaves the summaries wrong; that is why the
  // invariants aren't checked after this step.
  EXPECT_EQ(t.root_cache(), (LenSum{4, 107}));

  BTree<testing::RangeTrait> r;
  r.push(run(1, 2));
  Cursor c = r.push(run(3, 2));
  r.get_elem_mut(c.leaf).v[1] = 50;
  // This instance admits no differences, so allowing them has no effect and the summary is
  // recomputed from the elements. The new last unit, 50, therefore reaches the root.
  r.recursive_update_cache(c.leaf, true, testing::NoDiff{});
  EXPECT_EQ(check_invariants(r), "");
  EXPECT_EQ(r.root_cache().ends, (std::vector<std::int64_t>{1, 50}));
}

// --- bulk build -----------------------------------------------------------------

TEST(BulkBuild, FillsTenPerNode) {
  Tree none = bulk(0);
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(none.root_cache(), LenSum{});

  Tree ten = bulk(10);
  EXPECT_EQ(ten.get_internal(ten.root())->children.size(), 10u);
  EXPECT_TRUE(ten.get_internal(ten.root())->is_bottom());

  Tree eleven = bulk(11);
  // The remainder is not shared out: the last node gets the one leaf left over, although that is
  // fewer than the 6 below which removals would repair a node.
  EXPECT_EQ(child_counts(eleven, eleven.root()), (std::vector<std::size_t>{10, 1}));
  EXPECT_EQ(eleven.get_internal(child(eleven, eleven.root(), 1))->parent_slot, 1);

  Tree big = bulk(101);
  EXPECT_EQ(child_counts(big, big.root()), (std::vector<std::size_t>{10, 1}));
  std::vector<std::size_t> bottom = child_counts(big, child(big, big.root(), 0));
  // The first top node supplies ten of the bottom counts; the eleventh bottom node hangs alone
  // under the second top node and is added by hand.
  bottom.push_back(child_counts(big, child(big, big.root(), 1))[0]);
  EXPECT_EQ(bottom, (std::vector<std::size_t>{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 1}));
  EXPECT_EQ(big.root_cache(), (LenSum{101, 5050}));
  for (const Tree* t : {&none, &ten, &eleven, &big}) EXPECT_EQ(check_invariants(*t, Tree::kBulkFill), "");

  // Both elements are of group 1 and would join if pushed, but the bulk build leaves each one its
  // own leaf.
  std::vector<Units> mergeable{run(0, 1, 1), run(1, 1, 1)};
  EXPECT_EQ(Tree::from_iter(mergeable).leaf_count(), 2u);
}

// --- insertion and splitting -----------------------------------------------------

TEST(Insertion, IntoEmptyTreeIsAPush) {
  Tree t;
  // Position 5 doesn't exist in an empty tree, and it doesn't matter: with no leaf to find, the
  // element simply becomes the first one, at offset 0.
  auto [c, split] = t.insert<LF>(5, run(1, 2));
  EXPECT_EQ(c, (Cursor{*t.first_leaf(), 0}));
  EXPECT_TRUE(split.empty());
  EXPECT_EQ(t.root_cache(), (LenSum{2, 3}));

  Tree p;
  p.prepend(run(4, 2));
  EXPECT_EQ(p.root_cache(), (LenSum{2, 9}));
}

TEST(Insertion, AtBoundaries) {
  Tree t = pushed({2, 2});
  LeafIndex first = leaves(t)[0];
  Cursor c = t.insert_by_path({first, 0}, run(100)).first;
  // An insert at offset 0 puts the new leaf in front without cutting anything, so `first` keeps
  // its index and moves to slot 1.
  EXPECT_EQ(leaves(t), (std::vector<LeafIndex>{c.leaf, first, leaves(t)[2]}));

  // At the end of a node's last element the new leaf stays in that node; the
  // place names the next node's first element.
  Tree b = bulk(11);
  std::vector<LeafIndex> ls = leaves(b);
  // Offset 1 is the end of a one-unit element, so nothing is cut and the call leaves the tree as
  // it is. The slot is 10, one past the last child of the first node.
  LeafSplitPlace place = b.split_leaf_if_needed({ls[9], 1});
  EXPECT_EQ(place.at, (Cursor{ls[10], 0}));
  EXPECT_EQ(place.slot, 10u);
  // After the last leaf of the tree there is no element that could start at the place, so none is
  // named.
  EXPECT_FALSE(b.split_leaf_if_needed({ls[10], 1}).at);
  b.insert_by_path({ls[9], 1}, run(100));
  EXPECT_EQ(child_counts(b, b.root()), (std::vector<std::size_t>{11, 1}));
  EXPECT_EQ(check_invariants(b), "");
}

TEST(Insertion, InsideElementOfFullParentSplitsFirst) {
  Tree t = pushed({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  ArenaIndex root = t.root();
  LeafIndex l3 = leaves(t)[3];
  // A cut inside the element needs two new entries, its right half and the inserted element, and
  // 11 + 2 would exceed the capacity of 12. The node is split first into 5 and 6; leaf 3 is in the
  // left half, which then grows to 7.
  auto [c, split] = t.insert_by_path({l3, 1}, run(100));
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(child_counts(t, root), (std::vector<std::size_t>{7, 6}));
  ASSERT_EQ(split.size(), 1u);
  // Leaf 3 held units 6 and 7 and keeps 6. The leaf reported is the one made for the cut-off half,
  // not the one for the inserted element, which the returned cursor names.
  EXPECT_EQ(t.get_elem(split[0]).v, (Ids{7}));
  EXPECT_EQ(flatten(t), (Ids{0, 1, 2, 3, 4, 5, 6, 100, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
  EXPECT_EQ(check_invariants(t), "");
}

TEST(Insertion, PushSplitsAFullParentSixAndSix) {
  Tree t = pushed({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  ArenaIndex root = t.root();
  t.push(run(11));
  // The root keeps its index when it splits: its children move down into two nodes under it.
  // Callers may therefore hold on to the root's index.
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(child_counts(t, root), (std::vector<std::size_t>{6, 6}));
  EXPECT_EQ(check_invariants(t), "");

  // Here the last leaf absorbs the pushed element because both are of group 1. The cursor then
  // points at where the new content begins, offset 2 of the existing leaf.
  Tree m = pushed({2}, 1);
  Cursor c = m.push(run(9, 3, 1));
  EXPECT_EQ(m.leaf_count(), 1u);
  EXPECT_EQ(c.offset, 2u);
}

TEST(Insertion, OffsetPastTheElementStops) {
  Tree t = pushed({2});
  // The expected text is a regular expression, hence the escaped braces and brackets.
  EXPECT_DEATH(t.insert_by_path({leaves(t)[0], 3}, run(9)),
               "elem.rle_len=2 but pos.offset=3 Elem:Units \\{ v: \\[0, 1\\], group: 0 \\}");
}

TEST(Split, HalvesAndKind) {
  // Neither count reaches 12, so the pushes haven't split the root yet. An odd count gives the
  // extra child to the right half: 11 becomes 5 and 6.
  for (std::size_t n : {10u, 11u}) {
    Tree t;
    for (std::size_t i = 0; i < n; ++i) t.push(run(static_cast<std::uint32_t>(i)));
    ArenaIndex root = t.root();
    t.split_at(root);
    EXPECT_EQ(t.root(), root);
    EXPECT_EQ(child_counts(t, root), (std::vector<std::size_t>{5, n - 5}));
    EXPECT_EQ(check_invariants(t), "");
  }
  Tree t = pushed({1});
  EXPECT_DEATH(t.split_at(leaves(t)[0]), "unwrap_internal on leaf node");
}

// --- underflow repair and removal -------------------------------------------------

// Removes the element with the given id.
void remove_id(Tree& t, std::uint32_t id) {
  // The list is a snapshot that goes stale with the removal, so the helper returns at once. An id
  // that isn't found fails the test instead of passing unnoticed.
  for (LeafIndex l : leaves(t)) {
    if (t.get_elem(l).v[0] == id) {
      ASSERT_TRUE(t.remove_leaf(l));
      return;
    }
  }
  FAIL() << id;
}

TEST(Underflow, MergeWithTheLeftNeighbour) {
  Tree t = bulk(30);
  ArenaIndex b = child(t, t.root(), 1);
  for (std::uint32_t id : {0, 1, 2, 3}) remove_id(t, id);     // first node: 6
  for (std::uint32_t id : {10, 11, 12, 13, 14}) remove_id(t, id);  // second: 5, repaired
  // A node is repaired when it falls below 12 / 2 = 6 children, so the first node may stay at 6.
  // The second falls to 5, and as 6 + 5 = 11 is still under the capacity, the two are merged.
  EXPECT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{11, 10}));
  // The lacking node is the one that survives: it takes its left neighbour's children in front of
  // its own, so its index now stands at slot 0 and begins with id 4.
  EXPECT_EQ(child(t, t.root(), 0), b);
  EXPECT_EQ(t.get_elem(LeafIndex::from(child(t, b, 0))).v, Ids{4});
  EXPECT_EQ(check_invariants(t), "");
}

TEST(Underflow, BorrowAndSlotZero) {
  Tree t = bulk(30);
  for (std::uint32_t id : {0, 1, 2}) remove_id(t, id);              // 7
  for (std::uint32_t id : {10, 11, 12, 13, 14}) remove_id(t, id);  // 5: takes the neighbour's last
  // Together the two nodes have 7 + 5 = 12 children, as many as the capacity, so they aren't
  // merged; one leaf changes sides and both end with 6.
  EXPECT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{6, 6, 10}));
  EXPECT_EQ(t.get_elem(LeafIndex::from(child(t, child(t, t.root(), 1), 0))).v, Ids{9});

  Tree s = bulk(30);
  for (std::uint32_t id : {0, 1, 2, 3, 4}) remove_id(s, id);  // slot 0 pairs with slot 1: 5 and 10
  // The first node has no left neighbour and is paired with the one to its right. 5 + 10 = 15 is
  // too many for a merge, so the children are shared out as 7 and 8.
  EXPECT_EQ(child_counts(s, s.root()), (std::vector<std::size_t>{7, 8, 10}));
  EXPECT_EQ(check_invariants(t), "");
  EXPECT_EQ(check_invariants(s), "");
}

TEST(Underflow, RootOnlyChildAndPathRepair) {
  Tree t = bulk(101);
  EXPECT_FALSE(t.handle_lack_single_layer(t.root()));
  ArenaIndex top1 = child(t, t.root(), 1);
  ArenaIndex lonely = child(t, top1, 0);
  // An only child has no neighbour to merge with or borrow from. It is left as it is and its
  // parent is returned, so that the repair can go on one level up.
  EXPECT_EQ(t.handle_lack_single_layer(lonely), top1);
  EXPECT_EQ(child_counts(t, top1), (std::vector<std::size_t>{1}));

  // One pass merges both lacking nodes on the path into their left neighbours;
  // the next pass finds nothing; the root is left to its caller.
  iter::handle_lack_on_path_to_leaf(t, leaves(t).back());
  EXPECT_EQ(t.get_internal(t.root())->children.size(), 1u);
  // The two top nodes merge into one with 10 + 1 = 11 bottom nodes. Only then does `lonely` have a
  // left neighbour, so the pass must work from the top down. Merging those two leaves 10 bottom
  // nodes, and `lonely` ends with 10 + 1 = 11 leaves.
  EXPECT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{10}));
  EXPECT_EQ(t.get_internal(lonely)->children.size(), 11u);
  EXPECT_EQ(check_invariants(t), "");

  // In a tree whose root is the bottom node, the path holds no node that could be repaired, so
  // nothing may be merged or freed.
  Tree flat = pushed({1, 1});
  std::size_t nodes = flat.internal_count();
  iter::handle_lack_on_path_to_leaf(flat, leaves(flat)[0]);
  EXPECT_EQ(flat.internal_count(), nodes);
}

TEST(Removal, EmptiedParentsGoAndLevelsReduce) {
  Tree t = bulk(101);
  ArenaIndex root = t.root();
  LeafIndex last = leaves(t).back();
  // The last leaf is alone in its bottom node, which is alone in its top node, so both nodes go
  // with it. The root is then left with one child, takes over that child's 10 children and keeps
  // its own index; paths shrink from 4 entries to 3.
  ASSERT_TRUE(t.remove_leaf(last));
  // A second removal of the same leaf finds a stale index and returns none, without stopping the
  // program.
  EXPECT_FALSE(t.remove_leaf(last));
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.get_internal(root)->children.size(), 10u);
  EXPECT_EQ(t.get_internal(root)->parent_slot, kUnplacedSlot);
  EXPECT_EQ(t.get_path(leaves(t)[0]).size(), 3u);
  EXPECT_EQ(check_invariants(t), "");
}

TEST(Removal, DeleteRangeForms) {
  using V = ArrayVec<int, 12>;
  auto make = [] {
    V v;
    for (int i = 0; i < 5; ++i) v.push_back(i);
    return v;
  };
  auto items = [](const V& v) { return std::vector<int>(v.begin(), v.end()); };
  V a = make();
  // A run of a single entry takes the direct removal; the longer run [1, 4) below goes through the
  // rebuild.
  delete_range(a, 2, 3);
  EXPECT_EQ(items(a), (std::vector<int>{0, 1, 3, 4}));
  V b = make();
  delete_range(b, RangeTo{0});
  // A start equal to the size is in range and removes nothing, just as an end of 0 does.
  delete_range(b, RangeFrom{5});
  EXPECT_EQ(items(b), (std::vector<int>{0, 1, 2, 3, 4}));
  V c = make();
  delete_range(c, 1, 4);
  delete_range(c, RangeFrom{1});
  EXPECT_EQ(items(c), (std::vector<int>{0}));
  // The end is compared with the size before anything is moved, so a range that reaches too far
  // stops the program with the children unchanged.
  EXPECT_DEATH(delete_range(c, 0, 2), "index out of bounds: the len is 1 but the index is 2");
}

TEST(Removal, PurgeSkipsWhatIsGone) {
  Tree t = pushed({1, 1});
  LeafIndex l = leaves(t)[0];
  ASSERT_TRUE(t.remove_leaf(l));
  // The leaf is already out of the arena, so purging it must neither fail nor touch the leaf that
  // remains.
  t.purge(l);
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_EQ(check_invariants(t), "");
}

// --- leaf updates ------------------------------------------------------------------

TEST(LeafUpdate, Outcomes) {
  struct Case {
    const char* name;
    std::function<ElemUpdate<Units>(Units&)> f;
    bool kept;
    Ids units;
    std::size_t leaves;
    std::size_t splitted;
  };
  auto part = [](std::uint32_t id, std::size_t len, std::uint8_t group = 0) { return std::optional<Units>(run(id, len, group)); };
  // Each callback changes the leaf with units 0 to 3, which is followed by a leaf of group 1. When
  // the element is emptied but a part is given, the part takes its place, so the leaf survives and
  // nothing is reported. An empty part counts as absent. In the absorbing case the reported leaf
  // is the existing neighbour; with a second part of group 0 in between, the first part no longer
  // touches that neighbour and gets a leaf of its own.
  const Case cases[] = {
      {"untouched", [](Units&) { return ElemUpdate<Units>{}; }, true, {0, 1, 2, 3, 10, 11}, 2, 0},
      {"emptied", [](Units& e) { e.v.clear(); return ElemUpdate<Units>{true}; }, false, {10, 11}, 1, 0},
      {"refilled", [&](Units& e) { e.v.clear(); return ElemUpdate<Units>{true, part(50, 2)}; }, true, {50, 51, 10, 11}, 2, 0},
      {"empty first part", [&](Units& e) { e.v.resize(1); return ElemUpdate<Units>{true, Units{}, part(50, 1)}; }, true,
       {0, 50, 10, 11}, 3, 1},
      {"empty second part", [&](Units& e) { e.v.resize(1); return ElemUpdate<Units>{true, part(50, 1), Units{}}; }, true,
       {0, 50, 10, 11}, 3, 1},
      {"both parts empty", [&](Units& e) { e.v.resize(1); return ElemUpdate<Units>{true, Units{}, Units{}}; }, true,
       {0, 10, 11}, 2, 0},
      {"absorbed by the next", [&](Units& e) { e.v.resize(1); return ElemUpdate<Units>{true, part(50, 1, 1)}; }, true,
       {0, 50, 10, 11}, 2, 1},
      {"two parts", [&](Units& e) { e.v.resize(1); return ElemUpdate<Units>{true, part(50, 1, 1), part(60, 1)}; }, true,
       {0, 50, 60, 10, 11}, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    LeafIndex l = t.push(run(0, 4)).leaf;
    t.push(run(10, 2, 1));
    auto [kept, splitted] = t.update_leaf(l, c.f);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(flatten(t), c.units);
    EXPECT_EQ(t.leaf_count(), c.leaves);
    EXPECT_EQ(splitted.size(), c.splitted);
    // A kept leaf must still be reachable under its old index, also when its whole content was
    // replaced by a part.
    if (c.kept) {
      EXPECT_NE(t.get_leaf(l), nullptr);
    }
    EXPECT_EQ(check_invariants(t), "");
  }
}

TEST(LeafUpdate, RoomAndNeighbours) {
  // 11 children and one part: split first; the new leaf follows the leaf.
  Tree t = pushed({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  LeafIndex l = leaves(t)[8];
  auto [kept, splitted] = t.update_leaf(l, [](Units& e) {
    Units tail = e.split(1);
    return ElemUpdate<Units>{true, std::move(tail)};
  });
  // Room is made before the part goes in: 11 children split into 5 and 6, and leaf 8 lies in the
  // right half, which the new leaf brings to 7. Inserting first and splitting after would have
  // given 6 and 6.
  EXPECT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{5, 7}));
  ASSERT_EQ(splitted.size(), 1u);
  EXPECT_EQ(t.next_elem(l)->leaf, splitted[0]);
  EXPECT_EQ(check_invariants(t), "");

  // 10 children and one part: 11, no split.
  Tree ten = pushed({2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  ten.update_leaf(leaves(ten)[0], [](Units& e) { return ElemUpdate<Units>{true, e.split(1)}; });
  EXPECT_EQ(ten.get_internal(ten.root())->children.size(), 11u);

  // A part never joins the first element of the next node.
  std::vector<Units> e;
  // The elements share group 1, so the part would be able to join its successor; the bulk build
  // has kept them as separate leaves, with leaf 9 last in its node and leaf 10 first in the next.
  for (std::uint32_t i = 0; i < 11; ++i) e.push_back(run(i * 10, 2, 1));
  Tree b = Tree::from_iter(e);
  std::vector<LeafIndex> ls = leaves(b);
  auto [k2, s2] = b.update_leaf(ls[9], [](Units& x) { return ElemUpdate<Units>{true, x.split(1)}; });
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_NE(s2[0], ls[10]);
  EXPECT_EQ(b.leaf_count(), 12u);
}

// --- range updates ------------------------------------------------------------------

TEST(RangeUpdate, CutsAndCalls) {
  auto collect = [](Tree& t, Cursor s, Cursor e, Ids& seen) {
    return t.update(s, e, [&](Units& x) -> std::optional<LenSum> {
      seen.insert(seen.end(), x.v.begin(), x.v.end());
      return std::nullopt;
    });
  };
  Tree t = pushed({5});
  LeafIndex l = leaves(t)[0];
  Ids seen;
  // An empty range at an element's end needs no cut, so no leaf is made and the callback isn't
  // called.
  EXPECT_TRUE(collect(t, {l, 5}, {l, 5}, seen).empty());
  EXPECT_EQ(t.leaf_count(), 1u);

  // Inside an element even an empty range cuts, once, at its position. The callback still sees
  // nothing.
  SplittedLeaves once = collect(t, {l, 2}, {l, 2}, seen);
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(t.get_elem(once[0]).v, (Ids{2, 3, 4}));

  Tree three = pushed({5});
  LeafIndex m = leaves(three)[0];
  SplittedLeaves cuts = collect(three, {m, 1}, {m, 3}, seen);
  EXPECT_EQ(seen, (Ids{1, 2}));
  ASSERT_EQ(cuts.size(), 2u);
  // The end is cut before the start, so the piece after the range comes first in the result. In
  // the other order the cut at 1 would move unit 3 into a new leaf, and the end cursor's offset 3
  // would no longer be valid in `m`.
  EXPECT_EQ(three.get_elem(cuts[0]).v, (Ids{3, 4}));
  EXPECT_EQ(three.get_elem(cuts[1]).v, (Ids{1, 2}));
  EXPECT_EQ(check_invariants(three), "");
}

TEST(RangeUpdate, EmptiedElementsLeaveAndSummariesSettle) {
  Tree t = bulk(101);
  std::vector<LeafIndex> ls = leaves(t);
  t.update({ls[5], 0}, {ls[90], 0}, [](Units& x) -> std::optional<LenSum> {
    // The summary has to be read before the clear, since the callback returns the difference from
    // it to the empty summary. For the element with id 7 that is a length of -1 and a sum of -7.
    LenSum old = DiffTrait::get_elem_cache(x);
    x.v.clear();
    return DiffTrait::cache_difference(LenSum{}, old);
  });
  Ids want{0, 1, 2, 3, 4};
  for (std::uint32_t i = 90; i < 101; ++i) want.push_back(i);
  // 85 elements were emptied in one call, taking whole bottom nodes with them; what is left is 5
  // leaves in front and 11 behind.
  EXPECT_EQ(flatten(t), want);
  EXPECT_EQ(check_invariants(t), "");
}

TEST(RangeUpdate, PiecesOfOverlappingRanges) {
  Tree t = pushed({5});
  LeafIndex l = leaves(t)[0];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  // The bounds 1, 2, 3 and 4 cut the element into five pieces, so four leaves are new. The piece
  // with unit 2 lies in both ranges and is visited twice in a row, in the order of the ranges: it
  // becomes 12 with the first argument and is 12 when the second arrives, ending at 112.
  std::vector<LeafIndex> made = t.update_leaves_with_arg_in_ranges<std::uint32_t>(
      {{l, 1, 3, 10}, {l, 2, 4, 100}}, [&](Units& x, std::uint32_t arg) {
        calls.emplace_back(x.v[0], arg);
        for (auto& u : x.v) u += arg;
      });
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 10}, {2, 10}, {12, 100}, {3, 100}}));
  EXPECT_EQ(testing::elements(t), (std::vector<Units>{run(0), run(11), run(112), run(103), run(4)}));
  EXPECT_EQ(made.size(), 4u);
  EXPECT_EQ(check_invariants(t), "");

  Tree whole = pushed({3});
  // A range that covers its whole element needs no cut, so no new leaf is reported; the summary
  // still follows the change, from a sum of 3 to 4.
  std::vector<LeafIndex> none = whole.update_leaves_with_arg_in_ranges<std::uint32_t>(
      {{leaves(whole)[0], 0, 3, 1}}, [](Units& x, std::uint32_t arg) { x.v[0] += arg; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(flatten(whole), (Ids{1, 1, 2}));
  EXPECT_EQ(whole.root_cache(), (LenSum{3, 4}));

  // An empty range is a caller's error here and stops the program, unlike an empty range given to
  // `update`.
  EXPECT_DEATH(whole.update_leaves_with_arg_in_ranges<std::uint32_t>({{leaves(whole)[0], 0, 0, 1}},
                                                                     [](Units&, std::uint32_t) {}),
               "assertion `left == right` failed");
}

TEST(RangeUpdate, FilteredWalk) {
  Tree t = bulk(25);
  int calls = 0;
  t.update_cache_and_elem_with_filter([](LenSum&) { return false; }, [&](Units&) { ++calls; });
  EXPECT_EQ(calls, 0);
  Ids seen;
  t.update_cache_and_elem_with_filter([](LenSum& c) { return c.len == 5 || c.len == 1; },
                                      [&](Units& x) { seen.push_back(x.v[0]); });
  // The walk reaches the leaves from last to first, so a callback can't count on sequence order.
  EXPECT_EQ(seen, (Ids{24, 23, 22, 21, 20}));
}

// --- drain -----------------------------------------------------------------------

Ids drain(Tree& t, std::size_t a, std::size_t b, std::size_t take = SIZE_MAX) {
  Ids out;
  std::optional<QueryResult> s;
  std::optional<QueryResult> e;
  if (!t.is_empty()) {
    // Both positions are found before the drain starts, as creating it may already change the
    // tree. An empty tree has no positions to find, so it is drained with none.
    s = at(t, a);
    e = at(t, b);
  }
  Drain<DiffTrait> d = t.drain(s, e);
  // `take` counts elements, not units. Whatever isn't taken is still removed when `d` goes out of
  // scope at the end of the helper, so the caller sees the finished tree.
  for (std::size_t i = 0; i < take; ++i) {
    std::optional<Units> u = d.next();
    if (!u) break;
    out.insert(out.end(), u->v.begin(), u->v.end());
  }
  return out;
}

TEST(Drain, InsideOneElement) {
  Tree t = pushed({10});
  EXPECT_EQ(drain(t, 3, 7), (Ids{3, 4, 5, 6}));
  EXPECT_EQ(testing::elements(t), (std::vector<Units>{run(0, 3), run(7, 3)}));
  EXPECT_EQ(check_invariants(t), "");

  Tree same = pushed({10});
  EXPECT_TRUE(drain(same, 3, 3).empty());
  // The drain yields nothing, but setting its bounds has cut the element at 3, and the two pieces
  // stay separate.
  EXPECT_EQ(testing::elements(same), (std::vector<Units>{run(0, 3), run(3, 7)}));
}

TEST(Drain, WholeTreeAndEmptyDrains) {
  Tree t = bulk(101);
  EXPECT_EQ(drain(t, 0, 101).size(), 101u);
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), LenSum{});
  EXPECT_EQ(check_invariants(t), "");
  EXPECT_TRUE(drain(t, 0, 0).empty());

  Tree u = pushed({3, 3});
  { Drain<DiffTrait> d = u.drain(std::nullopt, at(u, 1)); EXPECT_FALSE(d.next()); }
  // Position 6 is the end of the last element, where no cut is needed, so the tree keeps its 2
  // leaves.
  EXPECT_TRUE(drain(u, 6, 6).empty());
  EXPECT_EQ(u.leaf_count(), 2u);
}

TEST(Drain, FromTheStartLeavesLackingNodes) {
  Tree t = bulk(101);
  // This takes nine whole bottom nodes and half of the tenth. Units 95 to 99 stay there, and 100
  // stays alone under the second top node.
  EXPECT_EQ(drain(t, 0, 95).size(), 95u);
  EXPECT_EQ(flatten(t), (Ids{95, 96, 97, 98, 99, 100}));
  // No repair: the first top node keeps a single bottom node of 5.
  EXPECT_EQ(child_counts(t, t.root()), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(check_invariants(t), "");
}

TEST(Drain, RangesAcrossParentsAndGrandparents) {
  struct Case {
    std::size_t n, a, b, take;
  };
  // Within one top node, to the end of the tree, and from one top node into
  // another; some stop taking early and leave the rest to the release.
  for (const Case& c : {Case{101, 7, 93, 2}, Case{101, 40, 101, SIZE_MAX}, Case{150, 37, 123, SIZE_MAX},
                        Case{150, 5, 140, 1}}) {
    SCOPED_TRACE(fmt::format("{} [{}, {})", c.n, c.a, c.b));
    Tree t = bulk(c.n);
    Ids got = drain(t, c.a, c.b, c.take);
    // Bulk elements hold one unit each, so the number of units received equals the number of
    // elements taken, for instance 2 of the 86 in [7, 93).
    EXPECT_EQ(got.size(), std::min(c.take, c.b - c.a));
    if (!got.empty()) {
      EXPECT_EQ(got.front(), c.a);
    }
    Ids want;
    for (std::uint32_t i = 0; i < c.n; ++i) {
      if (i < c.a || i >= c.b) want.push_back(i);
    }
    EXPECT_EQ(flatten(t), want);
    EXPECT_EQ(t.root_cache().len, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(check_invariants(t), "");
  }
}

// --- remembered leaves --------------------------------------------------------

// The nested child counts of every node, root first: two trees that went
// through the same splits show the same shape.
template <class B>
std::string shape(const BTree<B>& t, ArenaIndex n) {
  // Eleven bulk-built leaves give "2(10 1 )". Node indices are left out on purpose, so the text
  // compares the structure of two trees and not where their nodes are stored.
  const auto* node = t.get_internal(n);
  std::string out = fmt::format("{}", node->children.size());
  if (!node->children.empty() && node->children[0].is_internal()) {
    out += "(";
    for (const auto& c : node->children) out += shape(t, c.index) + " ";
    out += ")";
  }
  return out;
}

// Edits at a remembered leaf leave what the general ones leave: a new leaf
// after it (as an insert at its end that nothing absorbs, splitting a full
// parent) and a change of its element, with every summary current, in trees
// whose summaries admit differences and in trees whose summaries do not.
template <class B>
void spot_edits_agree_with_general_ones() {
  using T = BTree<B>;
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    T general;
    std::uint32_t id = 0;
    for (int i = 0; i < 3; ++i) general.push(run(id += 10, 2));
    // Copied after the first three pushes, so both trees start out the same and any later
    // difference comes from the kind of edit.
    T at_spot = general;
    std::optional<LeafSpot> spot;
    for (int step = 0; step < 200; ++step) {
      const std::vector<Units> before = elements(general);
      // The leaf the edit is at: the one remembered, or one picked afresh.
      std::size_t k = rng() % before.size();
      // Three times in four the edit stays at the remembered leaf, as in a typing run; otherwise a
      // random leaf is looked up afresh. The first step has no spot yet and takes the second
      // branch.
      if (spot && rng() % 4 != 0) {
        ASSERT_TRUE(at_spot.spot_holds(*spot));
        std::size_t i = 0;
        for (const Units& e : at_spot.iter()) {
          // The remembered leaf is recognised by the address of its element. Its position k is
          // what carries over to the other tree, where the same element is then found by walking.
          if (&e == &at_spot.get_elem(spot->leaf)) k = i;
          ++i;
        }
      } else {
        std::size_t i = 0;
        for (std::optional<LeafIndex> l = at_spot.first_leaf(); l; ++i) {
          if (i == k) spot = at_spot.spot_of(*l);
          auto n = at_spot.next_elem(*l);
          l = n ? std::optional<LeafIndex>(n->leaf) : std::nullopt;
        }
      }
      std::optional<LeafIndex> g = general.first_leaf();
      for (std::size_t i = 0; i < k; ++i) g = general.next_elem(*g)->leaf;
      if (rng() % 3 == 0) {
        // The unit is fixed before either edit, so both trees receive the same value.
        const std::uint32_t unit = id += 10;
        const auto grow = [&](Units& e) { e.v.push_back(unit); };
        general.update_leaf(*g, [&](Units& e) {
          grow(e);
          return ElemUpdate<Units>{true};
        });
        at_spot.update_spot(*spot, grow);
      } else {
        const Units fresh = run(id += 10, 1 + rng() % 2);
        // The offset is the length the element had before this step, that is its end, so nothing
        // is cut. All elements are of group 0, so none absorbs the new one and both trees gain a
        // leaf.
        general.insert_by_path({*g, before[k].rle_len()}, fresh);
        // The spot moves on to the new leaf. If the insert split the parent, the returned spot
        // must already name the half that now holds the leaf, which the check after the edit
        // confirms.
        spot = at_spot.insert_after_spot(*spot, fresh);
        ASSERT_EQ(at_spot.get_elem(spot->leaf), fresh);
      }
      ASSERT_TRUE(at_spot.spot_holds(*spot));
      ASSERT_EQ(elements(at_spot), elements(general)) << "round " << round << " step " << step;
      // Equal elements alone wouldn't show a split made at another moment or another slot; the
      // shapes do.
      ASSERT_EQ(shape(at_spot, at_spot.root()), shape(general, general.root()));
      ASSERT_EQ(at_spot.root_cache(), general.root_cache());
      ASSERT_EQ(check_invariants(at_spot), "") << "round " << round << " step " << step;
    }
  }
}

TEST(Spots, EditsAtASpotAgreeWithTheGeneralOnes) {
  spot_edits_agree_with_general_ones<DiffTrait>();
  spot_edits_agree_with_general_ones<testing::RangeTrait>();
}

TEST(Spots, AStaleSpotDoesNotHold) {
  Tree t = pushed({2, 2, 2});
  std::vector<LeafIndex> ls = leaves(t);
  const LeafSpot s = *t.spot_of(ls[1]);
  EXPECT_EQ(s.slot, 1u);
  EXPECT_TRUE(t.spot_holds(s));
  EXPECT_EQ(t.spot_elem(s), &t.get_elem(ls[1]));
  t.insert_by_path({ls[0], 0}, run(100));  // shifts the slot
  // The leaf is still alive, but the insert in front moved it from slot 1 to slot 2, and a spot
  // holds only with the right slot. Looking the leaf up again gives a spot that does.
  EXPECT_FALSE(t.spot_holds(s));
  EXPECT_EQ(t.spot_elem(s), nullptr);
  EXPECT_TRUE(t.spot_holds(*t.spot_of(ls[1])));
  t.remove_leaf(ls[1]);
  EXPECT_FALSE(t.spot_of(ls[1]));
  // Changing an element through a spot that no longer holds is fatal, whereas merely asking for
  // its element gives null.
  EXPECT_DEATH(t.update_spot(s, [](Units&) {}), "unwrap of an absent value");
}

// The spot after a leaf is its right neighbour under the same parent only:
// none at the parent's end (a neighbour under the next parent included) and
// none once the spot no longer holds.
TEST(Spots, TheSpotAfterStaysInsideTheParent) {
  Tree t = bulk(101);
  std::vector<LeafIndex> ls = leaves(t);
  for (std::size_t i = 0; i + 1 < ls.size(); ++i) {
    const LeafSpot s = *t.spot_of(ls[i]);
    const std::optional<LeafSpot> after = t.spot_after(s);
    // The spot is at the parent's end for leaves 9, 19 and so on up to 99. Leaf i + 1 exists there
    // too, but under another parent, so none must be returned.
    if (s.slot + 1 < t.get_internal(s.parent)->children.size()) {
      ASSERT_TRUE(after) << i;
      EXPECT_EQ(after->leaf, ls[i + 1]);
      EXPECT_EQ(after->parent, s.parent);
      EXPECT_TRUE(t.spot_holds(*after));
    } else {
      EXPECT_FALSE(after) << i;
    }
  }
  EXPECT_FALSE(t.spot_after(*t.spot_of(ls.back())));
  const LeafSpot s = *t.spot_of(ls[1]);
  t.insert_by_path({ls[0], 0}, run(1000));
  // The new first leaf has pushed leaf 1 to slot 2, so the old spot is refused before any
  // neighbour is looked for.
  EXPECT_FALSE(t.spot_after(s));
}

}  // namespace
}  // namespace fanleaf
