// Long seeded random runs of every changing operation, each step checked
// against a plain vector of the same units and by the invariant checker.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fanleaf/btree.h"
#include "fanleaf/testing/units.h"

namespace fanleaf {
namespace {
using testing::check_invariants;
using testing::DiffTrait;
using testing::flatten;
using testing::RangeTrait;
using testing::Units;
using testing::WideDiffTrait;
using testing::WideRangeTrait;
using testing::WidestDiffTrait;

using Model = std::vector<std::uint32_t>;

// Applies each change to tree_ and to model_, a flat vector of units in which a position counts
// units, not elements. All choices come from rng_, so a seed fixes the whole run; adding or
// reordering a pick changes every later step of it.
template <class B>
class RandomRun {
 public:
  using Tree = BTree<B>;
  static constexpr bool kDiff = B::use_diff;

  explicit RandomRun(std::uint64_t seed) : rng_(seed) {}

  // Both bounds are inclusive and lo must not exceed hi. With n == 0, n - 1 would wrap to a huge
  // value, so callers deal with an empty model before they ask for a position in 0..n-1.
  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

  // Mostly short ranges, so that the tree can grow; now and then a long one.
  std::size_t range_end(std::size_t a, std::size_t n) {
    if (pick(0, 9) == 0) return pick(a, n);
    // With a = 100 and n = 1000 the end falls in 100..130. It may equal a, so empty ranges are
    // exercised too.
    return pick(a, std::min(n, a + 30));
  }

  // One to three consecutive ids in a random group, so that some neighbours may merge and others
  // must stay apart.
  Units fresh() {
    Units u;
    u.group = static_cast<std::uint8_t>(pick(0, 2));
    std::size_t len = pick(1, 3);
    for (std::size_t i = 0; i < len; ++i) u.v.push_back(next_id_++);
    return u;
  }

  // The tree must not be empty. pos may equal the model size, which asks for the end of the
  // sequence.
  QueryResult at(std::size_t pos) const {
    auto r = tree_.template query_with_finder_return<LengthFinder<B>>(pos).first;
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  // The model position where the element holding `pos` starts, and its length.
  std::pair<std::size_t, std::size_t> elem_span(std::size_t pos, QueryResult q) const {
    // For pos 17 found at offset 2 of an element of 5 units, the element covers [15, 20) of the
    // model.
    return {pos - q.cursor.offset, tree_.get_elem(q.cursor.leaf).rle_len()};
  }

  void step(int op) {
    const std::size_t n = model_.size();
    switch (op) {
      case 0: {  // insert at a position
        std::size_t pos = pick(0, n);
        Units u = fresh();
        // The model copies the units first, because the tree call moves them out of u.
        model_.insert(model_.begin() + pos, u.v.begin(), u.v.end());
        tree_.template insert<LengthFinder<B>>(pos, std::move(u));
        break;
      }
      case 1: {
        Units u = fresh();
        model_.insert(model_.end(), u.v.begin(), u.v.end());
        tree_.push(std::move(u));
        break;
      }
      case 2: {
        Units u = fresh();
        model_.insert(model_.begin(), u.v.begin(), u.v.end());
        tree_.prepend(std::move(u));
        break;
      }
      case 3: {  // remove one leaf, then again with its stale index
        if (n == 0) return;
        std::size_t pos = pick(0, n - 1);
        QueryResult q = at(pos);
        // The span is read through the leaf, so it has to be taken before the leaf is removed.
        auto [start, len] = elem_span(pos, q);
        std::optional<Units> e = tree_.remove_leaf(q.cursor.leaf);
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(std::equal(e->v.begin(), e->v.end(), model_.begin() + start));
        model_.erase(model_.begin() + start, model_.begin() + start + len);
        EXPECT_FALSE(tree_.remove_leaf(q.cursor.leaf).has_value());
        break;
      }
      case 4: {  // cut at a position
        if (n == 0) return;
        // A cut moves element borders but no units, so the model stays as it is and the comparison
        // after the step must still hold.
        tree_.split_leaf_if_needed(at(pick(0, n)).cursor);
        break;
      }
      case 5:
        update_leaf();
        break;
      case 6:
        drain();
        break;
      case 7: {  // bulk rebuild of the current elements
        std::vector<Units> elems = testing::elements(tree_);
        tree_ = Tree::from_iter(elems);
        // Checks against the bulk fill limit instead of the default one, which run() applies again
        // after the step.
        ASSERT_EQ(check_invariants(tree_, Tree::kBulkFill), "");
        break;
      }
      case 8:
        // Without differences this step and the next case change nothing, and the bodies of the
        // two range updates are not even instantiated.
        if constexpr (kDiff) update_range();
        break;
      case 9:
        if constexpr (kDiff) update_pieces();
        break;
      case 10:
        reads();
        break;
      case 11: {  // remove the last element
        if (n == 0) return;
        QueryResult q = at(n - 1);
        auto [start, len] = elem_span(n - 1, q);
        ASSERT_TRUE(tree_.remove_leaf(q.cursor.leaf).has_value());
        model_.erase(model_.begin() + start, model_.begin() + start + len);
        break;
      }
      case 12:  // change the last element
        if (n > 0) update_leaf(n - 1);
        break;
    }
  }

  void update_leaf() {
    const std::size_t n = model_.size();
    if (n == 0) return;
    update_leaf(pick(0, n - 1));
  }

  void update_leaf(std::size_t pos) {
    QueryResult q = at(pos);
    auto [start, len] = elem_span(pos, q);
    // 0 leaves the element alone, 1 changes its values, 2 empties it so that its leaf goes away, 3
    // cuts it in three. The cut points are drawn outside the callback because the model needs them
    // afterwards.
    int mode = static_cast<int>(pick(0, 3));
    std::size_t c1 = pick(0, len);
    std::size_t c2 = pick(c1, len);
    auto [kept, leaves] = tree_.update_leaf(q.cursor.leaf, [&](Units& e) {
      ElemUpdate<Units> u;
      if (mode == 1) {
        for (auto& x : e.v) x += 1;
        u.changed = true;
      } else if (mode == 2) {
        e.v.clear();
        u.changed = true;
      } else if (mode == 3) {
        // Both pieces are copied out before the resize drops their units. With len 5, c1 = 1 and
        // c2 = 3, the element keeps [0, 1), p1 takes [1, 3) with 7 added and p2 takes [3, 5);
        // either piece may be empty.
        Units p1 = e._slice(c1, c2);
        for (auto& x : p1.v) x += 7;
        Units p2 = e._slice(c2, len);
        e.v.resize(c1);
        u = ElemUpdate<Units>{true, std::move(p1), std::move(p2)};
      }
      return u;
    });
    if (mode == 1) {
      for (std::size_t i = start; i < start + len; ++i) model_[i] += 1;
    } else if (mode == 2) {
      model_.erase(model_.begin() + start, model_.begin() + start + len);
    } else if (mode == 3) {
      for (std::size_t i = start + c1; i < start + c2; ++i) model_[i] += 7;
    }
    // Only emptying counts as a removal. A cut at c1 = 0 leaves no units in the element itself,
    // yet the leaf is still expected to be reported as kept.
    EXPECT_EQ(kept, mode != 2);
    for (LeafIndex l : leaves) EXPECT_NE(tree_.get_leaf(l), nullptr);
  }

  void drain() {
    const std::size_t n = model_.size();
    std::size_t a = pick(0, n);
    std::size_t b = range_end(a, n);
    // Two drains in three are read to the end; the others may stop after any element.
    bool take_all = pick(0, 2) != 0;
    std::optional<QueryResult> s;
    std::optional<QueryResult> e;
    // An empty tree has no cursors to offer, so both ends stay unset and the drained range is
    // empty.
    if (n > 0) {
      s = at(a);
      e = at(b);
    }
    Model out;
    {
      // The block destroys the drain before the tree is looked at again. The model loses all of
      // [a, b) even when reading stopped early, so the unread rest must leave the tree as well.
      Drain<B> d = tree_.drain(s, e);
      while (std::optional<Units> u = d.next()) {
        out.insert(out.end(), u->v.begin(), u->v.end());
        if (!take_all && pick(0, 1) == 0) break;
      }
    }
    EXPECT_LE(out.size(), b - a);
    // A partial read must be a prefix of the range: with a = 10, b = 25 and 6 units read, they are
    // compared with model positions 10 to 15.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), model_.begin() + a));
    if (take_all) {
      EXPECT_EQ(out.size(), b - a);
    }
    model_.erase(model_.begin() + a, model_.begin() + b);
  }

  void update_range() {
    const std::size_t n = model_.size();
    if (n == 0) return;
    std::size_t a = pick(0, n);
    std::size_t b = range_end(a, n);
    int mode = static_cast<int>(pick(0, 2));
    Cursor end = at(b).cursor;
    Cursor start = at(a).cursor;
    tree_.update(start, end, [&](Units& e) -> std::optional<testing::LenSum> {
      // The old summary must be taken before the edit, as the callback returns new minus old.
      // Clearing an element with units 5 and 6 gives {0, 0} - {2, 11} = {-2, -11}; an empty
      // optional reports no change.
      testing::LenSum old = DiffTrait::get_elem_cache(e);
      if (mode == 0) return std::nullopt;
      if (mode == 1) {
        for (auto& x : e.v) x += 1000;
      } else {
        e.v.clear();
      }
      return DiffTrait::cache_difference(DiffTrait::get_elem_cache(e), old);
    });
    if (mode == 1) {
      // Exactly [a, b) changes, so an element that only partly lies in the range must not be
      // edited as a whole.
      for (std::size_t i = a; i < b; ++i) model_[i] += 1000;
    } else if (mode == 2) {
      model_.erase(model_.begin() + a, model_.begin() + b);
    }
  }

  void update_pieces() {
    const std::size_t n = model_.size();
    if (n == 0) return;
    std::vector<LeafRangeArg<std::uint32_t>> ranges;
    std::size_t count = pick(1, 4);
    for (std::size_t k = 0; k < count; ++k) {
      std::size_t pos = pick(0, n - 1);
      QueryResult q = at(pos);
      auto [start, len] = elem_span(pos, q);
      // s < e, so no piece is empty: with len 3 and s = 1, e is 2 or 3.
      std::size_t s = pick(0, len - 1);
      std::size_t e = pick(s + 1, len);
      auto arg = static_cast<std::uint32_t>(pick(1, 50));
      ranges.push_back({q.cursor.leaf, s, e, arg});
      // The model is changed at once while the tree waits for the batch call, so leaves and
      // offsets found in this loop stay valid. Pieces may overlap in one leaf; their additions
      // then add up, in whatever order they are applied.
      for (std::size_t i = start + s; i < start + e; ++i) model_[i] += arg;
    }
    std::vector<LeafIndex> created = tree_.update_leaves_with_arg_in_ranges(std::move(ranges), [](Units& e, std::uint32_t arg) {
      for (auto& x : e.v) x += arg;
    });
    for (LeafIndex l : created) EXPECT_NE(tree_.get_leaf(l), nullptr);
  }

  // Read-only operations checked against model positions.
  void reads() {
    const std::size_t n = model_.size();
    if (n == 0) {
      EXPECT_FALSE(tree_.first_leaf().has_value());
      EXPECT_FALSE(tree_.end_cursor().has_value());
      return;
    }
    std::size_t a = pick(0, n);
    std::size_t b = pick(a, n);
    Model seen;
    for (const ElemSlice<Units>& s : tree_.iter_range(Bound::included(at(a).cursor), Bound::excluded(at(b).cursor))) {
      // An unset start or end means that the slice reaches that edge of its element.
      std::size_t from = s.start.value_or(0);
      std::size_t to = s.end.value_or(s.elem.rle_len());
      seen.insert(seen.end(), s.elem.v.begin() + from, s.elem.v.begin() + to);
    }
    EXPECT_EQ(seen, Model(model_.begin() + a, model_.begin() + b));

    std::size_t p = pick(0, n - 1);
    QueryResult q = at(p);
    EXPECT_TRUE(q.found);
    EXPECT_EQ(tree_.get_elem(q.cursor.leaf).v[q.cursor.offset], model_[p]);
    std::size_t index = 0;
    // Adds the lengths of the children passed over and the offset inside the cursor's own element,
    // which must give back the position: 12 + 3 + 2 for p = 17, say.
    tree_.visit_previous_caches(q.cursor, [&](const PrecedingItem<B>& item) {
      if (auto* c = std::get_if<ChildCache<B>>(&item)) {
        index += B::cache_len(c->cache);
      } else {
        index += std::get<ElemAndOffset<B>>(item).offset;
      }
    });
    EXPECT_EQ(index, p);

    std::size_t p2 = pick(0, n - 1);
    auto order = tree_.compare_pos(q.cursor, at(p2).cursor);
    EXPECT_EQ(order, p <=> p2);
  }

  // A weight's place in the list is the operation number given to step(), so the lists and the
  // switch must keep the same order. A weight of 0 turns an operation off.
  void run(std::size_t steps, std::vector<int> weights) {
    std::discrete_distribution<int> dist(weights.begin(), weights.end());
    for (std::size_t i = 0; i < steps; ++i) {
      int op = dist(rng_);
      step(op);
      ASSERT_EQ(check_invariants(tree_), "") << "step " << i << " op " << op;
      ASSERT_TRUE(same_units()) << "step " << i << " op " << op;
      ASSERT_EQ(B::cache_len(tree_.root_cache()), model_.size());
      // A failed assertion inside step() returns from step() alone, so the loop has to stop here
      // itself. A failure from an earlier run in the same test also ends this one after its first
      // step.
      if (::testing::Test::HasFailure()) return;
    }
  }

  bool same_units() const {
    std::size_t i = 0;
    for (const Units& e : tree_.iter()) {
      // The size test comes first so that the comparison does not read past the end of the model.
      // The final test on i catches a tree that holds too few units.
      if (i + e.v.size() > model_.size() || !std::equal(e.v.begin(), e.v.end(), model_.begin() + i)) return false;
      i += e.v.size();
    }
    return i == model_.size();
  }

 private:
  std::mt19937_64 rng_;
  std::uint32_t next_id_ = 1;
  Tree tree_;
  Model model_;
};

//                                  ins push prep rm  cut upd drain bulk range pieces reads rm-last upd-last
const std::vector<int> kGrow = {30, 10, 5, 3, 4, 4, 1, 1, 4, 4, 4, 0, 0};
const std::vector<int> kMixed = {12, 3, 3, 8, 4, 8, 3, 1, 6, 6, 4, 0, 0};
// Inserts take 6 of 40 draws and single removals 12. Bulk rebuild is off, so no rebuild repacks
// the nodes that removals thin out.
const std::vector<int> kShrink = {4, 1, 1, 12, 2, 6, 3, 0, 5, 3, 3, 0, 0};
// Appends among the changes that alter the end of the sequence, which an
// append must notice.
const std::vector<int> kTail = {3, 40, 1, 3, 3, 2, 2, 1, 2, 2, 2, 10, 10};

// The three phases share one run, so each starts from the tree the last one left. 4500 steps split
// into 1800, 1350 and 1350.
template <class B>
void grow_mix_shrink(std::uint64_t seed, std::size_t steps) {
  RandomRun<B> run(seed);
  run.run(steps * 4 / 10, kGrow);
  run.run(steps * 3 / 10, kMixed);
  run.run(steps * 3 / 10, kShrink);
}

TEST(RandomRuns, SummariesWithDifferences) {
  for (std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    grow_mix_shrink<DiffTrait>(seed, 4500);
  }
}

TEST(RandomRuns, AppendsAmongChangesAtTheEnd) {
  RandomRun<DiffTrait> with_diff(21);
  with_diff.run(4000, kTail);
  // About half the draws of kTail are appends; the 4 in 81 that pick a range update do nothing for
  // this instance.
  RandomRun<RangeTrait> without(22);
  without.run(2000, kTail);
}

TEST(RandomRuns, SummariesWithoutDifferences) {
  for (std::uint64_t seed : {11u}) {
    SCOPED_TRACE(seed);
    grow_mix_shrink<RangeTrait>(seed, 2500);
  }
}

// The engine's instances run at the default capacity: splits, repairs and
// drains of wide nodes, grown to three levels.
TEST(RandomRuns, WideNodes) {
  grow_mix_shrink<WideDiffTrait>(31, 9000);
  grow_mix_shrink<WidestDiffTrait>(34, 12000);
  grow_mix_shrink<WideRangeTrait>(32, 5000);
  // Starts from an empty tree of its own, not from the ones grown above.
  RandomRun<WideDiffTrait> tail(33);
  tail.run(3000, kTail);
}

}  // namespace
}  // namespace fanleaf
