/*
 * Checks the deltas that describe changes to lists, maps, styles, movable lists and trees, mostly
 * by composing two of them or printing them. Sequence deltas are tested in two ways: fixed tables
 * compare the text made by `shape`, and random deltas compare a composition with applying both
 * deltas in turn to a plain vector. Inserted values come from `Values`, where each number equals
 * its index, so a result shows which piece of which insert survived. Map tests pin which of two
 * ops on one key stays; tree tests pin that composing appends. Operands are moved into compose, so
 * whatever a test needs from them is read or copied first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/xoshiro.h"
#include "vesk-internal/delta/map_delta.h"
#include "vesk-internal/delta/movable_list_delta.h"
#include "vesk-internal/delta/seq_delta.h"
#include "vesk-internal/delta/style_meta.h"
#include "vesk-internal/delta/tree_delta.h"

namespace vesk_internal::delta {
namespace {

using vesk_common::IdFull;
using vesk_common::IdLp;
using vesk_common::VeskValue;
using ListDelta = Delta<SliceWithId>;

// One shared list of distinct numbers; inserts are ranges of it.
struct Values {
  std::shared_ptr<ValueSlice::List> list = std::make_shared<ValueSlice::List>();
  // The value at index i is i, so `range(10, 14, id)` inserts 10, 11, 12 and 13. A test must stay
  // below index 4096.
  Values() {
    for (int i = 0; i < 4096; ++i) list->push_back(VeskValue::I64(i));
  }
  // `end` is exclusive. `id` belongs to the first value and is given as peer, lamport, counter;
  // the values after it count up from there in both lamport and counter.
  SliceWithId range(std::uint32_t start, std::uint32_t end, IdFull id) const {
    return SliceWithId{ValueSlice::range(list, start, end), std::nullopt, id};
  }
};

// Works only for inserts that hold a `ValueSlice` of integers: `std::get` throws for another
// alternative, and the result of `as_i64` is dereferenced unchecked.
std::vector<std::int64_t> numbers(const SliceWithId& s) {
  std::vector<std::int64_t> out;
  std::get<ValueSlice>(s.values).for_each([&](const VeskValue& v) { out.push_back(*v.as_i64()); });
  return out;
}

// "r2 i[0,1] d3": the items, inserts by their numbers.
std::string shape(const ListDelta& d) {
  std::string out;
  for (const auto& item : d.vec) {
    if (!out.empty()) out += " ";
    if (const auto* r = item.as_retain()) {
      out += "r" + std::to_string(r->retain);
    } else if (const auto* del = item.as_delete()) {
      out += "d" + std::to_string(del->delete_);
    } else {
      out += "i[";
      // Whatever is neither a retain nor a delete is taken to be an insert. Two inserts side by
      // side keep separate brackets, so the text shows whether they were joined: "i[0,1] i[2,3]"
      // against "i[0,1,2,3]".
      const auto ns = numbers(item.as_insert()->insert);
      for (std::size_t k = 0; k < ns.size(); ++k) out += (k ? "," : "") + std::to_string(ns[k]);
      out += "]";
    }
  }
  return out;
}

// Builds deltas by pushing items one at a time and checks the form they settle into. Two inserts
// join only when the peer matches, lamport and counter both continue, and the value ranges touch.
TEST(SeqDelta, PushNormalises) {
  Values v;
  ListDelta d;
  // The first insert has two values from lamport 5 and counter 10, so the next one must start at
  // lamport 7 and counter 12 to join it. The cases below break one of these conditions at a time.
  d.insert(v.range(0, 2, {7, 5, 10})).insert(v.range(2, 4, {7, 7, 12}));
  EXPECT_EQ(shape(d), "i[0,1,2,3]");
  // Joining widens the range from 0..2 to 0..4 over the same list; the result is still a range and
  // not a list of copied values.
  EXPECT_EQ(std::get<ValueSlice>(d.vec[0].as_insert()->insert.values).as_range()->end, 4u);

  struct Case {
    const char* name;
    ListDelta delta;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({"ids of another peer", ListDelta{}, "i[0,1] i[2,3]"});
  cases.back().delta.insert(v.range(0, 2, {7, 5, 10})).insert(v.range(2, 4, {8, 7, 12}));
  cases.push_back({"counter gap", ListDelta{}, "i[0,1] i[2,3]"});
  cases.back().delta.insert(v.range(0, 2, {7, 5, 10})).insert(v.range(2, 4, {7, 7, 13}));
  cases.push_back({"lamport gap", ListDelta{}, "i[0,1] i[2,3]"});
  cases.back().delta.insert(v.range(0, 2, {7, 5, 10})).insert(v.range(2, 4, {7, 8, 12}));
  cases.push_back({"not adjacent", ListDelta{}, "i[0,1] i[3]"});
  cases.back().delta.insert(v.range(0, 2, {7, 5, 10})).insert(v.range(3, 4, {7, 7, 12}));
  cases.push_back({"insert goes before a lone delete", ListDelta{}, "i[9] d5"});
  // The insert is placed ahead of the delete of 2, which leaves that delete last, so the delete of
  // 3 adds to it and gives d5.
  cases.back().delta.delete_(2).insert(v.range(9, 10, {1, 0, 0})).delete_(3);
  cases.push_back(
      {"insert before a delete joins the insert before it", ListDelta{}, "r1 i[4,5] d2"});
  // The second insert steps over the delete and lands next to the first. Its id {1, 1, 1}
  // continues {1, 0, 0} after one value, so the two become i[4,5].
  cases.back()
      .delta.retain(1)
      .insert(v.range(4, 5, {1, 0, 0}))
      .delete_(2)
      .insert(v.range(5, 6, {1, 1, 1}));
  cases.push_back({"insert before a delete after a retain", ListDelta{}, "r1 i[4] d2"});
  cases.back().delta.retain(1).delete_(2).insert(v.range(4, 5, {1, 0, 0}));
  cases.push_back({"retains add up, empty items vanish", ListDelta{}, "r5 d1"});
  cases.back().delta.retain(2).retain(0).retain(3).delete_(0).delete_(1);
  for (const Case& c : cases) EXPECT_EQ(shape(c.delta), c.want) << c.name;
}

// The second delta is written against the sequence the first one produces, so its retains and
// deletes also count the values the first inserted.
TEST(SeqDelta, ComposeCases) {
  Values v;
  // The two inserts have different peers and values far apart, so they never join and remain
  // visible as separate items.
  auto a = [&] { return v.range(100, 101, {1, 0, 0}); };
  auto b = [&] { return v.range(200, 201, {2, 0, 0}); };
  struct Case {
    const char* name;
    ListDelta first, second;
    const char* want;
  };
  std::vector<Case> cases(6);
  cases[0].name = "delete one of two inserts";
  cases[0].first.insert(a()).insert(b());
  // The delete meets the insert of 200 and both vanish. No d1 is left, because the base sequence
  // never held that value.
  cases[0].second.retain(1).delete_(1);
  cases[0].want = "i[100]";
  cases[1].name = "delete under a retain";
  cases[1].first.retain(3);
  // The delete uses up one of the three retained values; the two left over form a trailing retain,
  // which is dropped.
  cases[1].second.delete_(1);
  cases[1].want = "d1";
  cases[2].name = "trailing retain removed";
  cases[2].second.retain(2);
  cases[2].want = "";
  cases[3].name = "insert over a delete";
  cases[3].first.delete_(1);
  cases[3].second.insert(b());
  cases[3].want = "i[200] d1";
  cases[4].name = "a later insert inside an earlier one";
  cases[4].first.insert(v.range(10, 14, {1, 0, 0}));
  // The retain of 2 ends inside the insert of four, which is split into 10,11 and 12,13 around the
  // new value.
  cases[4].second.retain(2).insert(b());
  cases[4].want = "i[10,11] i[200] i[12,13]";
  cases[5].name = "a later delete beyond the earlier delta";
  cases[5].first.retain(1).insert(a());
  // The retain of 3 covers the retained value, the inserted 100 and one value past the end of the
  // first delta, hence the extra r1 before d2.
  cases[5].second.retain(3).delete_(2);
  cases[5].want = "r1 i[100] r1 d2";
  for (Case& c : cases)
    EXPECT_EQ(shape(std::move(c.first).compose(std::move(c.second))), c.want) << c.name;
}

// --- against a plain vector ---------------------------------------------------

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(support::Xoshiro256PlusPlus::seed_from_u64(seed)) {}
  std::size_t below(std::size_t n) {
    // Gives 0 to n - 1, and 0 for an empty range, where the remainder would divide by zero.
    return n == 0 ? 0 : static_cast<std::size_t>(g_.next_u64() % n);
  }

 private:
  support::Xoshiro256PlusPlus g_;
};

// The sequence after the delta; false when the delta reads past its end.
bool apply_to(const ListDelta& d, std::vector<std::int64_t>& seq) {
  std::vector<std::int64_t> out;
  std::size_t i = 0;
  for (const auto& item : d.vec) {
    if (const auto* r = item.as_retain()) {
      if (i + r->retain > seq.size()) return false;
      out.insert(out.end(), seq.begin() + i, seq.begin() + i + r->retain);
      i += r->retain;
    } else if (const auto* del = item.as_delete()) {
      if (i + del->delete_ > seq.size()) return false;
      i += del->delete_;
    } else {
      for (auto n : numbers(item.as_insert()->insert)) out.push_back(n);
    }
  }
  // Values past the last item are kept, which is why a delta needs no trailing retain.
  out.insert(out.end(), seq.begin() + i, seq.end());
  seq = std::move(out);
  return true;
}

// Normal form: no empty items, no two retains or two deletes in a row, no
// insert right after a delete.
std::string check_normal(const ListDelta& d) {
  for (std::size_t i = 0; i < d.vec.size(); ++i) {
    if (d.vec[i].len() == 0) return "empty item at " + std::to_string(i);
    if (i == 0) continue;
    const auto& p = d.vec[i - 1];
    const auto& c = d.vec[i];
    if ((p.is_retain() && c.is_retain()) || (p.is_delete() && c.is_delete()) ||
        (p.is_delete() && c.is_insert())) {
      return "not normal at " + std::to_string(i) + ": " + shape(d);
    }
  }
  return "";
}

// Makes a delta whose retains and deletes add up to exactly `len`, so it never reads past a
// sequence of that length. `next_value` carries on across calls, so no number is inserted twice.
ListDelta random_delta(Rng& rng, const Values& v, std::size_t len, std::uint32_t& next_value) {
  ListDelta d;
  std::size_t left = len;
  // May go on once all `len` values are used up, which gives inserts at the very end and also
  // retains and deletes of length 0, which pushing must drop.
  while (left > 0 || rng.below(3) == 0) {
    const std::size_t n = 1 + rng.below(4);
    switch (rng.below(3)) {
      case 0: {
        const auto k = static_cast<std::uint32_t>(n);
        // Continuing ids now and then, so that inserts join.
        const auto start = next_value;
        d.insert(v.range(start, start + k, {9, start, static_cast<std::int32_t>(start)}));
        // A step of 0 extra lets the next insert continue this one in values and ids; a step of 1
        // leaves a gap that keeps them apart.
        next_value += k + static_cast<std::uint32_t>(rng.below(2));
        break;
      }
      case 1:
        d.retain(std::min(n, left));
        left -= std::min(n, left);
        break;
      default:
        d.delete_(std::min(n, left));
        left -= std::min(n, left);
        break;
    }
    if (left == 0 && rng.below(2) == 0) break;
  }
  return d;
}

TEST(SeqDelta, ComposeMatchesApplyingBothOnRandomDeltas) {
  Values v;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    Rng rng(seed);
    // Inserted numbers start at 1000 while the base holds at most 0 to 10, so an inserted value
    // cannot be mistaken for a base one.
    std::uint32_t next_value = 1000;
    std::vector<std::int64_t> base;
    const std::size_t len = rng.below(12);
    for (std::size_t i = 0; i < len; ++i) base.push_back(static_cast<std::int64_t>(i));
    ListDelta first = random_delta(rng, v, len, next_value);
    std::vector<std::int64_t> mid = base;
    ASSERT_TRUE(apply_to(first, mid));
    // Sized by `mid`, not `base`, because the second delta applies to the output of the first.
    ListDelta second = random_delta(rng, v, mid.size(), next_value);
    std::vector<std::int64_t> want = mid;
    ASSERT_TRUE(apply_to(second, want));

    // Taken before the compose, which moves from both deltas, so that a failure can still show its
    // inputs.
    const std::string before = shape(first) + " | " + shape(second);
    ListDelta composed = std::move(first).compose(std::move(second));
    std::vector<std::int64_t> got = base;
    ASSERT_TRUE(apply_to(composed, got)) << "seed " << seed << ": " << before;
    // Compares the effect on the sequence and not the items, since different item orders can give
    // the same result; the form is checked separately below.
    EXPECT_EQ(got, want) << "seed " << seed << ": " << before << " -> " << shape(composed);
    EXPECT_EQ(check_normal(composed), "") << "seed " << seed;
    // The random inputs may end in a retain, but a composed delta must not.
    ASSERT_TRUE(composed.is_empty() || !composed.vec.back().is_retain());
  }
}

TEST(SeqDelta, IteratorPiecesAndDebugForm) {
  Values v;
  DeltaIterator<SliceWithId> it({DeltaItem<SliceWithId>::insert(v.range(0, 5, {3, 10, 20})),
                                 DeltaItem<SliceWithId>::delete_(4)});
  // Takes 2 of the 5 inserted values. The piece keeps id {3, 10, 20}, and the rest moves on by 2
  // in both lamport and counter to {3, 12, 22}.
  auto first = it.next_with_ref(2, DeltaItem<SliceWithId>::retain(2));
  EXPECT_EQ(numbers(first.as_insert()->insert), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(first.as_insert()->insert.id, (IdFull{3, 10, 20}));
  EXPECT_EQ(it.peek()->as_insert()->insert.id, (IdFull{3, 12, 22}));
  (void)it.next_with_ref(10, DeltaItem<SliceWithId>::retain(10));
  // Asking for 10 above took only the 3 values left in the insert and stopped at its end, so the
  // delete of 4 is still whole here.
  EXPECT_EQ(it.next_with_ref(1, DeltaItem<SliceWithId>::retain(1)).as_delete()->delete_, 1u);
  (void)it.next_with_ref(3, DeltaItem<SliceWithId>::retain(3));
  EXPECT_FALSE(it.has_next());
  // Past the end, the iterator answers with a retain as long as the item passed in, 6, and not the
  // length asked for, 1.
  EXPECT_EQ(it.next_with_ref(1, DeltaItem<SliceWithId>::retain(6)).as_retain()->retain, 6u);

  Delta<IdFullList> ids;
  // The second id follows the first in lamport and counter, so the two inserts print as one with
  // two ids.
  ids.retain(1).insert(IdFullList{{1, 2, 3}}).insert(IdFullList{{1, 3, 4}}).delete_(2);
  EXPECT_EQ(
      ids.debug(),
      "Delta { vec: [Retain { retain: 1, attributes: {} }, Insert { insert: [IdFull { peer: 1, "
      "lamport: 2, counter: 3 }, IdFull { peer: 1, lamport: 3, counter: 4 }], attributes: {} "
      "}, Delete { delete: 2, attributes: {} }] }");
}

// --- map deltas -------------------------------------------------------------------

std::optional<MapValue> mv(std::int64_t value, std::uint32_t lamp, std::uint64_t peer) {
  return MapValue{VeskValue::I64(value), lamp, peer};
}

TEST(MapDelta, ComposeKeepsTheGreaterOp) {
  struct Case {
    const char* name;
    // The outer optional says whether the delta has the key at all; the inner one, when empty, is
    // a key present without an op. A `MapValue` with no value is a third state: an op that
    // deletes, and that competes by lamport and peer like any other.
    std::optional<std::optional<MapValue>> mine, later;
    std::optional<MapValue> want;
  };
  const std::vector<Case> cases = {
      {"new key taken", std::nullopt, mv(1, 5, 2), mv(1, 5, 2)},
      {"absent later keeps earlier", mv(1, 5, 2), std::optional<MapValue>{}, mv(1, 5, 2)},
      {"absent earlier replaced", std::optional<MapValue>{}, mv(2, 1, 1), mv(2, 1, 1)},
      {"greater lamport wins", mv(1, 5, 2), mv(2, 6, 1), mv(2, 6, 1)},
      {"smaller lamport loses", mv(1, 5, 2), mv(2, 4, 9), mv(1, 5, 2)},
      {"equal lamport, greater peer wins", mv(1, 5, 2), mv(2, 5, 3), mv(2, 5, 3)},
      {"equal op keeps earlier", mv(1, 5, 2), mv(2, 5, 2), mv(1, 5, 2)},
      {"deleting op with greater lamport wins", mv(1, 5, 2), MapValue{std::nullopt, 6, 1},
       MapValue{std::nullopt, 6, 1}},
  };
  for (const Case& c : cases) {
    MapDelta a, b;
    if (c.mine) a.updated.emplace("k", *c.mine);
    // A key held only by the earlier delta must come through the compose unchanged.
    a.updated.emplace("other", mv(7, 1, 1));
    if (c.later) b.updated.emplace("k", *c.later);
    MapDelta got = std::move(a).compose(std::move(b));
    ASSERT_EQ(got.updated.size(), 2u) << c.name;
    EXPECT_EQ(got.updated.at("k"), c.want) << c.name;
    EXPECT_EQ(got.updated.at("other"), mv(7, 1, 1)) << c.name;
  }
}

// The ids compare by lamport first, then by peer, and a tie keeps the earlier entry: a later op at
// lamport 5, peer 3 replaces lamport 5, peer 2, but one at lamport 4, peer 7 does not.
TEST(MapDelta, ResolvedComposeNeedsAStrictlyGreaterIdLp) {
  auto entry = [](std::optional<std::int64_t> v, std::uint32_t lamport, std::uint64_t peer) {
    std::optional<ValueOrHandler> value;
    if (v) value = ValueOrHandler(VeskValue::I64(*v));
    return ResolvedMapValue{value, IdLp{lamport, peer}};
  };
  struct Case {
    const char* name;
    ResolvedMapValue later;
    ResolvedMapValue want;
  };
  const std::vector<Case> cases = {
      {"equal stays", entry(2, 5, 2), entry(1, 5, 2)},
      {"smaller dropped", entry(2, 4, 7), entry(1, 5, 2)},
      {"greater peer wins", entry(2, 5, 3), entry(2, 5, 3)},
      {"an absent value takes part", entry(std::nullopt, 6, 0), entry(std::nullopt, 6, 0)},
  };
  for (const Case& c : cases) {
    ResolvedMapDelta a, b;
    a.updated.emplace("k", entry(1, 5, 2));
    b.updated.emplace("k", c.later);
    // A key the earlier delta lacks is taken even with the lowest id, as there is nothing to
    // compare it with.
    b.updated.emplace("new", entry(3, 0, 0));
    ResolvedMapDelta got = std::move(a).compose(std::move(b));
    EXPECT_EQ(got.updated.at("k"), c.want) << c.name;
    EXPECT_EQ(got.updated.at("new"), entry(3, 0, 0)) << c.name;
  }
}

TEST(MapDelta, DebugForms) {
  MapDelta d;
  // "b" goes in first but is printed second, so the text follows key order. It also tells a key
  // without an op (None) from a deleting op (Some with value None).
  d.updated.emplace("b", std::nullopt);
  d.updated.emplace("a", MapValue{std::nullopt, 3, 4});
  EXPECT_EQ(d.debug(),
            "MapDelta { updated: {\"a\": Some(MapValue { value: None, lamp: 3, peer: 4 }), \"b\": "
            "None} }");
  ResolvedMapDelta r;
  r.updated.emplace("k", ResolvedMapValue{ValueOrHandler(VeskValue::Bool(true)), IdLp{2, 9}});
  EXPECT_EQ(
      r.debug(),
      "ResolvedMapDelta { updated: {\"k\": ResolvedMapValue { value: Some(Value(Bool(true))), "
      "idlp: L2@9 }} }");
}

// --- style meta ---------------------------------------------------------------------

TEST(StyleMeta, FromStylesTakesTheOpInForce) {
  auto op = [](std::uint32_t lamport, std::uint64_t peer, const char* key, VeskValue v) {
    return std::make_shared<const StyleOp>(StyleOp{lamport, peer, 0, key, std::move(v), {}});
  };
  Styles styles;
  // Both "bold" ops have lamport 5, so the greater peer, 2, decides. It is inserted first, which
  // shows that the last insertion does not simply win.
  styles.insert(op(5, 2, "bold", VeskValue::I64(1)));
  styles.insert(op(5, 1, "bold", VeskValue::I64(2)));
  styles.insert(op(3, 9, "link", VeskValue::from("x")));
  const StyleMeta meta = StyleMeta::from_styles(styles);
  ASSERT_EQ(meta.map.size(), 2u);
  EXPECT_EQ(meta.map.at("bold"), (StyleMetaItem{5, 2, VeskValue::I64(1)}));
  EXPECT_EQ(meta.map.at("link"), (StyleMetaItem{3, 9, VeskValue::from("x")}));
  EXPECT_TRUE(StyleMeta::from_styles(Styles{}).is_empty());
}

TEST(StyleMeta, OptionMaps) {
  StyleMeta none;
  EXPECT_FALSE(none.to_option_map());
  EXPECT_FALSE(none.to_option_map_without_null_value());

  StyleMeta nulls;
  // A null style value counts as an entry in the plain map but is left out of the other; with
  // nothing else left, that one gives no map instead of an empty one.
  nulls.map.emplace("bold", StyleMetaItem{1, 2, VeskValue::Null()});
  ASSERT_TRUE(nulls.to_option_map());
  EXPECT_TRUE(nulls.to_option_map()->at("bold").is_null());
  EXPECT_FALSE(nulls.to_option_map_without_null_value());

  nulls.map.emplace("link", StyleMetaItem{3, 4, VeskValue::from("x")});
  auto plain = nulls.to_option_map_without_null_value();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->at("link"), VeskValue::from("x"));
}

// --- movable lists and modes -----------------------------------------------------------

TEST(MovableListDelta, EmptinessAndDebugForms) {
  MovableListInnerDelta d;
  EXPECT_TRUE(d.is_empty());
  // `CompactIdLp` takes the peer first and `IdLp` the lamport first, so (4, 9) and {9, 4} name the
  // same id, as the printed text confirms.
  d.elements.emplace(vesk_common::CompactIdLp(4, 9),
                     ElementDelta{IdLp{9, 4}, VeskValue::I64(1), true, std::nullopt});
  EXPECT_FALSE(d.is_empty());
  EXPECT_EQ(d.debug(),
            "MovableListInnerDelta { list: Delta { vec: [] }, elements: {CompactIdLp { peer: 4, "
            "lamport: 9 }: ElementDelta { pos: Some(L9@4), value: I64(1), value_updated: true, "
            "value_id: None }} }");
  MovableListInnerDelta moved;
  // A change to the list alone, with no elements, must also count as not empty.
  moved.list.delete_(1);
  EXPECT_FALSE(moved.is_empty());

  EXPECT_EQ(fmt::format("{} {} {} {}", DiffMode::Checkout, DiffMode::Import,
                        DiffMode::ImportGreaterUpdates, DiffMode::Linear),
            "Checkout Import ImportGreaterUpdates Linear");
}

// --- trees ----------------------------------------------------------------------------

TEST(TreeDelta, ComposeConcatenatesAndDebugForms) {
  const TreeID n{1, 0};
  const FractionalIndex pos = FractionalIndex::default_index();
  TreeDelta empty;
  EXPECT_EQ(empty.debug(), "TreeDelta{ diff: [\n]}");

  TreeDelta a;
  a.diff.push_back({n, TreeInternalDiff::create(TreeParentId::root(), pos), IdFull{1, 0, 0}});
  TreeDelta b;
  b.diff.push_back({n, TreeInternalDiff::uncreate(), kNoneIdFull});
  // The same step twice, to show that compose neither merges nor drops repeated items.
  b.diff.push_back({n, TreeInternalDiff::uncreate(), kNoneIdFull});
  // Composes a copy of `a`, because `a` is compared and printed again further down.
  TreeDelta got = TreeDelta{}.compose(TreeDelta(a));
  EXPECT_EQ(got, a);
  got = std::move(got).compose(std::move(b));
  ASSERT_EQ(got.diff.size(), 3u);
  EXPECT_EQ(got.diff[0], a.diff[0]);
  EXPECT_EQ(got.diff[2].action.kind, TreeInternalDiff::Kind::UnCreate);
  EXPECT_EQ(
      a.debug(),
      "TreeDelta{ diff: [\n\tTreeDeltaItem { target: TreeID { peer: 1, counter: 0 }, action: "
      "Create { parent: Root, position: " +
          pos.debug() +
          " }, last_effective_move_op_id: IdFull { peer: 1, lamport: 0, counter: 0 } }, \n]}");
  EXPECT_EQ(TreeInternalDiff::delete_(TreeParentId::node({2, 3}), std::nullopt).debug(),
            "Delete { parent: Node(TreeID { peer: 2, counter: 3 }), position: None }");

  TreeDiff x;
  x.diff.push_back({n, TreeExternalDiff::create(TreeParentId::root(), 0, pos)});
  TreeDiff y;
  y.diff.push_back(
      {n, TreeExternalDiff::move(TreeParentId::node({2, 3}), 1, pos, TreeParentId::root(), 0)});
  // The old parent and index given here match where the move above put the node: under {2, 3} at
  // index 1.
  y.diff.push_back({n, TreeExternalDiff::delete_(TreeParentId::node({2, 3}), 1)});
  TreeDiff xy = std::move(x).compose(std::move(y));
  ASSERT_EQ(xy.diff.size(), 3u);
  EXPECT_EQ(xy.diff[1].action.kind, TreeExternalDiff::Kind::Move);
  EXPECT_EQ(
      TreeDiff{{xy.diff[2]}}.debug(),
      "TreeDiff { diff: [TreeDiffItem { target: TreeID { peer: 1, counter: 0 }, action: Delete "
      "{ old_parent: Node(TreeID { peer: 2, counter: 3 }), old_index: 1 } }] }");
}

}  // namespace
}  // namespace vesk_internal::delta
