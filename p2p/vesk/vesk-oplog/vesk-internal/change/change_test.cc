/*
 * Checks how a change is built, merged, cut and trimmed, then the op contents, value slices and
 * owned values beneath it, and at the end how atoms are taken off a SliceWithId. Many changes come
 * from change_of, whose ops hold one atom each and stay separate, so expected counters can be
 * worked out by hand; with_dep then sets dependencies and time. Tests that need merging or longer
 * ops build list ops directly or through a SharedArena. Misuse that stops the program is covered
 * by death tests.
 */
#include <gtest/gtest.h>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/change/change.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;

// Built from bare indices without an arena. The two differ in index as well as in type.
const ContainerIdx kList = ContainerIdx::from_index_and_type(0, ContainerType::List);
const ContainerIdx kMap = ContainerIdx::from_index_and_type(1, ContainerType::Map);

// The value repeats the counter, so every op in a change can be told apart.
Op map_op(Counter c, const char* key = "k") { return Op{c, kMap, MapSet{key, VeskValue::I64(c)}}; }

// A change of `n` single-atom map ops (they never merge).
Change change_of(PeerID peer, Counter counter, int n, Lamport lamport = 0) {
  Change ch;
  ch.id = {peer, counter};
  ch.lamport = lamport;
  // Counters run on from the change's own, so the result has exactly `n` atoms; `n` of 0 gives an
  // empty change.
  for (int i = 0; i < n; ++i) ch.push_op(map_op(counter + i));
  return ch;
}

// Takes the change by value, so a caller's named change is left as it was.
Change with_dep(Change c, Frontiers deps, std::int64_t ts) {
  c.deps = std::move(deps);
  c.timestamp = ts;
  return c;
}

TEST(Change, EmptyChangeSpans) {
  Change c;
  c.id = {4, 10};
  c.lamport = 7;
  EXPECT_EQ(c.atom_len(), 0u);
  // With no atoms the last id is the one before the first, and the last Lamport is likewise one
  // below the start.
  EXPECT_EQ(c.id_last(), (ID{4, 9}));
  EXPECT_EQ(c.lamport_last(), 6u);
  Change zero;
  // The Lamport type is unsigned, so one below 0 wraps to its largest value.
  EXPECT_EQ(zero.lamport_last(), 0xFFFFFFFFu);
  EXPECT_EQ(c.id_span(), (IdSpan{4, {10, 10}}));
}

TEST(Change, MergeRule) {
  // Covers counters 0 to 2 at time 10, so a follower must start at 3, and `right` depends on atom
  // 2.
  const Change left = with_dep(change_of(1, 0, 3), {}, 10);
  auto right = [&](std::int64_t ts) { return with_dep(change_of(1, 3, 2), Frontiers(ID{1, 2}), ts); };
  // The limit is inclusive: 1010 - 10 is exactly 1000 and passes, while 1011 is one too far. A
  // follower with an earlier time has a negative difference and passes too.
  EXPECT_TRUE(left.can_merge_right(right(1010), 1000));
  EXPECT_FALSE(left.can_merge_right(right(1011), 1000));
  EXPECT_TRUE(left.can_merge_right(right(5), 1000));
  // Extreme timestamps neither wrap into a pass nor out of one.
  Change late = with_dep(change_of(1, 0, 3), {}, std::numeric_limits<std::int64_t>::max());
  // This difference is close to -2^64 and the one below close to 2^64. Neither fits 64 bits, where
  // the sign could come out wrong.
  EXPECT_TRUE(late.can_merge_right(right(std::numeric_limits<std::int64_t>::min()), 0));
  Change early = with_dep(change_of(1, 0, 3), {}, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(early.can_merge_right(right(std::numeric_limits<std::int64_t>::max()), 1000));

  // Each of these breaks one condition: a dependency on another peer, no dependency, two
  // dependencies, a change by another peer, and a start at 4 that leaves a gap after counter 2.
  EXPECT_FALSE(left.can_merge_right(with_dep(change_of(1, 3, 2), Frontiers(ID{2, 2}), 10), 1000));
  EXPECT_FALSE(left.can_merge_right(with_dep(change_of(1, 3, 2), {}, 10), 1000));
  EXPECT_FALSE(left.can_merge_right(with_dep(change_of(1, 3, 2), Frontiers::from_ids({{1, 2}, {2, 0}}), 10), 1000));
  EXPECT_FALSE(left.can_merge_right(with_dep(change_of(2, 3, 2), Frontiers(ID{2, 2}), 10), 1000));
  EXPECT_FALSE(left.can_merge_right(with_dep(change_of(1, 4, 2), Frontiers(ID{1, 3}), 10), 1000));

  // Makes a new string each time, so equal messages here have different addresses and must be
  // compared by text.
  auto msg = [](const char* m) { return std::make_shared<const std::string>(m); };
  Change a = left, b = right(10);
  a.commit_msg = msg("hi");
  b.commit_msg = msg("hi");
  EXPECT_TRUE(a.can_merge_right(b, 1000));
  b.commit_msg = nullptr;
  EXPECT_FALSE(a.can_merge_right(b, 1000));
  a.commit_msg = nullptr;
  // Two absent messages count as equal; one absent message does not match a present one.
  EXPECT_TRUE(a.can_merge_right(b, 1000));
}

TEST(Change, SliceKeepsIdsLamportsAndDeps) {
  Change c = with_dep(change_of(9, 10, 6, 100), Frontiers(ID{3, 3}), 77);
  c.commit_msg = std::make_shared<const std::string>("m");
  // A slice from 0 to the full length has to keep the original dependencies, not replace them with
  // a preceding atom.
  Change whole = c.slice(0, c.atom_len());
  EXPECT_EQ(whole.debug(), c.debug());
  EXPECT_EQ(whole.commit_msg, c.commit_msg);  // shared, not copied

  // The change starts at counter 10 and Lamport 100, so skipping 3 atoms gives 13 and 103, and the
  // new dependency is atom 12. Atoms 3 and 4 make the length 2.
  Change part = c.slice(3, 5);
  EXPECT_EQ(part.id, (ID{9, 13}));
  EXPECT_EQ(part.lamport, 103u);
  EXPECT_EQ(part.deps, Frontiers(ID{9, 12}));
  EXPECT_EQ(part.atom_len(), 2u);
  EXPECT_EQ(part.ops.front().counter, 13);
  EXPECT_EQ(part.timestamp, 77);
}

TEST(Change, SliceSearchAndScanAgree) {
  // 20 single-atom ops take the binary search; the same range of a change
  // with one 20-value insert (one op) takes the scan.
  Change many = change_of(1, 0, 20);
  // Walks through all 210 non-empty ranges of the 20 atoms, so every start and end position is
  // tried.
  for (std::size_t from = 0; from < 20; ++from) {
    for (std::size_t to = from + 1; to <= 20; ++to) {
      Change s = many.slice(from, to);
      ASSERT_EQ(s.ops.size(), to - from);
      EXPECT_EQ(s.ops.front().counter, static_cast<Counter>(from));
    }
  }
  std::vector<VeskValue> vals;
  for (int i = 0; i < 20; ++i) vals.push_back(VeskValue::I64(i));
  Change one;
  one.id = {1, 0};
  // One op with 20 values keeps the op list short enough for the scan and forces a cut inside the
  // op.
  one.push_op(Op{0, kList, InnerListOp(ListInsert{ValueSlice::make(vals), 0})});
  Change s = one.slice(5, 9);
  ASSERT_EQ(s.ops.size(), 1u);
  // Cutting 5 atoms off the front moves both the first value and the insert position on by 5.
  EXPECT_EQ(s.ops[0].content.as_list()->as<ListInsert>()->slice.to_vec()[0], VeskValue::I64(5));
  EXPECT_EQ(s.ops[0].content.as_list()->as<ListInsert>()->pos, 5u);
}

TEST(ChangeDeathTest, BadSlicesStop) {
  Change c = change_of(1, 0, 3);
  // An empty range is refused, and so is an end of 4 in a change of 3 atoms. The two lines after
  // these show that ops and contents check their own ranges as well.
  EXPECT_DEATH(c.slice(2, 2), "assertion failed: from < to");
  EXPECT_DEATH(c.slice(0, 4), "assertion failed");
  EXPECT_DEATH(c.ops[0].slice(1, 1), "1 should be greater than 1");
  // A map set is a single atom, so 0 to 1 is the only range it accepts.
  EXPECT_DEATH(InnerContent(MapSet{"k", {}}).slice(0, 2), "assertion failed: from == 0 && to == 1");
}

TEST(Change, TrimAgainstKnownVersion) {
  Change c = change_of(1, 10, 5, 40);
  VersionVector vv{{1, 12}};
  // The change covers counters 10 to 14. With 12 known, two atoms are dropped, the Lamport moves
  // from 40 to 42 and three atoms remain.
  auto t = trim_known_part(c, vv);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, (ID{1, 12}));
  EXPECT_EQ(t->lamport, 42u);
  EXPECT_EQ(t->atom_len(), 3u);
  // The known counter is exclusive, so 15 covers the whole change.
  EXPECT_FALSE(trim_known_part(c, VersionVector{{1, 15}}));
  // Only peer 2 is known; peer 1 counts as 0 and the change comes back whole.
  EXPECT_EQ(trim_known_part(c, VersionVector{{2, 99}})->atom_len(), 5u);
  Change empty;
  empty.id = {1, 3};
  // Starts below the known counter and has no ops, so no tail can be left.
  EXPECT_FALSE(trim_known_part(empty, VersionVector{{1, 5}}));
}

TEST(Change, OpIndexHoldingACounter) {
  Change c = change_of(1, 0, 4);
  EXPECT_EQ(c.op_index_at_or_after(0), 0u);
  EXPECT_EQ(c.op_index_at_or_after(2), 2u);
  // Counter 4 lies past the last atom, so the result is the number of ops.
  EXPECT_EQ(c.op_index_at_or_after(4), 4u);
}

TEST(Change, PushMergesContinuingListOps) {
  SharedArena arena;
  auto text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  Change c;
  c.id = {1, 0};
  // False only because there is no op to merge into yet.
  EXPECT_FALSE(c.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"ab", 2, 0}}, 0, text)));
  // Continues in both respects: counter 2 is where the first op ends, and position 2 is right
  // after "ab".
  EXPECT_TRUE(c.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"cd", 2, 2}}, 2, text)));
  ASSERT_EQ(c.ops.size(), 1u);
  EXPECT_EQ(c.ops[0].content.as_list()->as<ListInsertText>()->slice.as_str(), "abcd");
  // Not at the continuing position: appended.
  EXPECT_FALSE(c.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"x", 1, 0}}, 4, text)));
  // Map ops never merge.
  EXPECT_FALSE(c.push_op(map_op(5)));
  // The last op sits at counter 5 and ends at 6, which matches 4 characters, 1 character and 1 map
  // op.
  EXPECT_EQ(c.atom_len(), 6u);

  // Forward and backward delete runs.
  Change d;
  d.id = {1, 0};
  // Deletes `len` elements at `pos`; the deleted atoms belong to peer 2 and begin at `start`,
  // while `ctr` is the op's own counter.
  auto del = [&](std::int64_t pos, std::int64_t len, Counter start, Counter ctr) {
    return Op{ctr, kList, InnerListOp(DeleteSpanWithId{{2, start}, {pos, len}})};
  };
  d.push_op(del(5, 1, 10, 0));
  // Deleting forward keeps the position at 5, since the following element moves into it, while the
  // target goes up from 10 to 11.
  EXPECT_TRUE(d.push_op(del(5, 1, 11, 1)));  // delete key
  EXPECT_EQ(d.ops[0].content.as_list()->as<DeleteSpanWithId>()->span, (DeleteSpan{5, 2}));
  Change b;
  b.id = {1, 0};
  b.push_op(del(5, 1, 10, 0));
  // Deleting backward moves position and target down by one. The merged span has a negative
  // length, and its start id is the lowest target, 9.
  EXPECT_TRUE(b.push_op(del(4, 1, 9, 1)));  // backspace
  const auto* back = b.ops[0].content.as_list()->as<DeleteSpanWithId>();
  EXPECT_EQ(back->span, (DeleteSpan{5, -2}));
  EXPECT_EQ(back->id_start.counter, 9);
  // Counter 2 follows on, but neither the position nor the target does.
  EXPECT_FALSE(b.push_op(del(9, 1, 50, 2)));
}

TEST(ValueSlice, MergeAndSliceShareTheList) {
  auto s = ValueSlice::make({VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3), VeskValue::I64(4)});
  auto head = s.slice(0, 2), tail = s.slice(2, 4);
  EXPECT_EQ(head.as_range()->list, s.as_range()->list);
  // The halves 0 to 2 and 2 to 4 meet in the same list, so merging only has to move the end and
  // keeps the list shared.
  EXPECT_TRUE(head.can_take(tail));
  head.merge(tail);
  EXPECT_EQ(head.as_range()->end, 4u);
  EXPECT_EQ(head.as_range()->list, s.as_range()->list);

  // The tail range of a list held elsewhere: both sides are copied.
  auto other = ValueSlice::single(VeskValue::I64(9));
  auto copy = s;
  // A range over a list of its own cannot be joined in place. The merge below still succeeds, by
  // building a new list of 4 + 1 values, and leaves `s` with its 4.
  EXPECT_FALSE(copy.can_take(ValueSlice::make({VeskValue::I64(7), VeskValue::I64(8)})));
  copy.merge(other);
  EXPECT_NE(copy.as_range()->list, s.as_range()->list);
  EXPECT_EQ(copy.len(), 5u);
  EXPECT_EQ(s.len(), 4u);

  // `make` chooses the form by count: no values give an empty range, exactly one gives the single
  // form.
  EXPECT_TRUE(ValueSlice::make({}).as_range());
  EXPECT_EQ(ValueSlice::make({}).len(), 0u);
  EXPECT_TRUE(ValueSlice::make({VeskValue::I64(1)}).as_single());
  EXPECT_EQ(ValueSlice::single(VeskValue::I64(1)).slice(0, 0).len(), 0u);

  // The range claims three values while its list is still empty, so the debug text shows the
  // bounds instead of the elements.
  auto pending = ValueSlice::range(std::make_shared<ValueSlice::List>(), 0, 3);
  EXPECT_EQ(pending.debug(), "ValueSlice { pending: 0..3 }");
  EXPECT_EQ(ValueSlice::make({VeskValue::I64(1), VeskValue::Null()}).debug(), "ValueSlice([I64(1), Null])");
}

TEST(InnerContent, StorageEstimates) {
  EXPECT_EQ(InnerContent(InnerListOp(ListInsert{ValueSlice::single(VeskValue::I64(1)), 0}))
                .estimate_storage_size(ContainerType::Text),
            1u);
  std::vector<VeskValue> ten(10, VeskValue::I64(1));
  // The same ten values are estimated at 40 in either kind of list but at 10 in a text. A map
  // cannot hold a list insert, so asking for that stops the program.
  InnerContent ins(InnerListOp(ListInsert{ValueSlice::make(ten), 0}));
  EXPECT_EQ(ins.estimate_storage_size(ContainerType::List), 40u);
  EXPECT_EQ(ins.estimate_storage_size(ContainerType::MovableList), 40u);
  EXPECT_EQ(ins.estimate_storage_size(ContainerType::Text), 10u);
  EXPECT_DEATH(ins.estimate_storage_size(ContainerType::Map), "internal error: entered unreachable code");
  // Five characters but six bytes in UTF-8, as é takes two; the estimate follows the bytes.
  EXPECT_EQ(InnerContent(InnerListOp(ListInsertText{BytesSlice::from_text("héllo"), 5, 0}))
                .estimate_storage_size(ContainerType::Text),
            6u);
  EXPECT_EQ(InnerContent(InnerListOp(DeleteSpanWithId{{1, 0}, {0, 3}})).estimate_storage_size(ContainerType::List), 8u);
  EXPECT_EQ(InnerContent(InnerListOp(ListSet{{}, VeskValue::Null()})).estimate_storage_size(ContainerType::MovableList), 7u);
  EXPECT_EQ(InnerContent(InnerListOp(StyleEnd{})).estimate_storage_size(ContainerType::Text), 1u);
  EXPECT_EQ(InnerContent(MapSet{"k", {}}).estimate_storage_size(ContainerType::Map), 3u);
  EXPECT_EQ(InnerContent(std::make_shared<const TreeOp>(TreeOp::remove({1, 1}))).estimate_storage_size(ContainerType::Tree), 8u);
  EXPECT_EQ(InnerContent(FutureInnerContent::Counter(1)).estimate_storage_size(ContainerType::Counter), 4u);
  EXPECT_EQ(InnerContent(FutureInnerContent::Unknown(1, OwnedValue())).estimate_storage_size(ContainerType::Unknown(9)), 6u);
}

TEST(InnerContent, CreatedChildren) {
  // Gathers ids in the order they are visited, so the comparisons check order as well as content.
  auto collect = [](const InnerContent& c) {
    std::vector<ContainerID> out;
    c.visit_created_children([&](const ContainerID& id) { out.push_back(id); });
    return out;
  };
  auto child = ContainerID::new_normal({3, 4}, ContainerType::Text);
  EXPECT_EQ(collect(InnerContent(MapSet{"k", VeskValue::Container(child)})), std::vector<ContainerID>{child});
  EXPECT_TRUE(collect(InnerContent(MapSet{"k", VeskValue::I64(1)})).empty());
  auto c2 = ContainerID::new_normal({3, 5}, ContainerType::List);
  // The number between the two containers is passed over, and the containers keep their order.
  EXPECT_EQ(collect(InnerContent(InnerListOp(
                ListInsert{ValueSlice::make({VeskValue::Container(child), VeskValue::I64(0), VeskValue::Container(c2)}), 0}))),
            (std::vector<ContainerID>{child, c2}));
  // Creating a tree node also creates a map container whose id is taken from the node's, {8, 2}.
  // Removing or moving the node, as checked next, creates nothing.
  EXPECT_EQ(collect(InnerContent(std::make_shared<const TreeOp>(
                TreeOp::create({8, 2}, std::nullopt, vesk_fractional_index::FractionalIndex())))),
            std::vector<ContainerID>{ContainerID::new_normal({8, 2}, ContainerType::Map)});
  EXPECT_TRUE(collect(InnerContent(std::make_shared<const TreeOp>(TreeOp::remove({8, 2})))).empty());
  EXPECT_TRUE(collect(InnerContent(std::make_shared<const TreeOp>(
                          TreeOp::move({8, 2}, TreeID{1, 1}, vesk_fractional_index::FractionalIndex()))))
                  .empty());
}

TEST(InnerContent, UnknownOpCopiesItsValueAndDebugTexts) {
  InnerContent a(FutureInnerContent::Unknown(3, OwnedValue::I64(2)));
  InnerContent b = a;
  // The copy holds an equal value at another address, so the two contents do not share it.
  EXPECT_NE(a.as_future()->as_unknown()->value.get(), b.as_future()->as_unknown()->value.get());
  EXPECT_EQ(*a.as_future()->as_unknown()->value, *b.as_future()->as_unknown()->value);
  EXPECT_EQ(a.debug(), "Future(Unknown { prop: 3, value: I64(2) })");
  EXPECT_EQ(InnerContent(FutureInnerContent::Counter(1.5)).debug(), "Future(Counter(1.5))");
  EXPECT_EQ(InnerContent(MapSet{"k", {}}).debug(), "Map(MapSet { key: InternalString(\"k\"), value: None })");
  Change c;
  c.id = {1, 2};
  // An id prints as counter, then peer, the reverse of the order in which it is set above.
  EXPECT_EQ(c.debug(),
            "Change { id: 2@1, lamport: 0, deps: Frontiers([]), timestamp: 0, commit_msg: None, ops: [] }");
}

TEST(OwnedValue, Equality) {
  // Doubles compare as numbers, so a NaN differs even from another NaN.
  EXPECT_NE(OwnedValue::F64(NAN), OwnedValue::F64(NAN));
  EXPECT_EQ(OwnedValue::Str("a"), OwnedValue::Str("a"));
  // The stored byte is the same, but the kinds differ, and that is enough to make the values
  // unequal. The same goes for two future kinds with equal data.
  EXPECT_NE(OwnedValue::Str("a"), OwnedValue::Binary({'a'}));
  EXPECT_EQ(OwnedValue::Future(20, {1, 2}), OwnedValue::Future(20, {1, 2}));
  EXPECT_NE(OwnedValue::Future(20, {1, 2}), OwnedValue::Future(21, {1, 2}));
  // Future kinds carry the high bit in their code; the raw tree move, although numbered 16, does
  // not.
  EXPECT_EQ(OwnedValue::Future(20, {}).kind_code(), 0x80 + 20);
  EXPECT_EQ(OwnedValue::RawTree({}).kind_code(), 16);
  EXPECT_EQ(OwnedValue::Mark({1, "b", VeskValue::Bool(true), 4}), OwnedValue::Mark({1, "b", VeskValue::Bool(true), 4}));
  EXPECT_NE(OwnedValue::Mark({1, "b", VeskValue::Bool(true), 4}), OwnedValue::Mark({1, "c", VeskValue::Bool(true), 4}));
}

TEST(InnerListOp, TextSliceByCharacters) {
  // Four characters in 1 + 2 + 4 + 1 bytes. Range 1 to 3 counts characters, so it picks the two
  // middle ones whole, six bytes in all, and the position moves from 10 to 11.
  InnerListOp t(ListInsertText{BytesSlice::from_text("aé😀b"), 4, 10});
  auto mid = t.slice(1, 3);
  const auto* s = mid.as<ListInsertText>();
  EXPECT_EQ(s->slice.as_str(), "é😀");
  EXPECT_EQ(s->unicode_len, 2u);
  EXPECT_EQ(s->pos, 11u);
  // A backward delete at positions 9, 8, 7, 6 removes atoms 23, 22, 21, 20. Steps 1 and 2 are
  // positions 8 and 7 with atoms 22 and 21, so the cut starts at id 21 and has the span {8, -2}.
  InnerListOp back(DeleteSpanWithId{{1, 20}, {9, -4}});
  const InnerListOp cut = back.slice(1, 3);
  const auto* d = cut.as<DeleteSpanWithId>();
  EXPECT_EQ(d->id_start.counter, 21);
  EXPECT_EQ(d->span, (DeleteSpan{8, -2}));
}

}  // namespace
}  // namespace vesk_internal

#include "vesk-internal/op/slice_with_id.h"

namespace vesk_internal {
namespace {

// `take` splits off the first atoms as a slice of their own and leaves the rest in place, with the
// id moved past what was taken: after 2 atoms the counter goes from 100 to 102 and the Lamport
// from 20 to 22.
TEST(SliceWithId, Take) {
  SliceWithId s{ValueSlice::make({VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)}), IdLp{4, 9}, {9, 100, 20}};
  SliceWithId head = s.take(2);
  EXPECT_EQ(std::get<ValueSlice>(head.values).len(), 2u);
  EXPECT_EQ(head.id, (vesk_common::IdFull{9, 100, 20}));
  // The element id set on `s` is not passed on to the part taken.
  EXPECT_FALSE(head.elem_id);
  EXPECT_EQ(std::get<ValueSlice>(s.values).to_vec(), std::vector<VeskValue>{VeskValue::I64(3)});
  EXPECT_EQ(s.id, (vesk_common::IdFull{9, 102, 22}));

  SliceWithId one{ValueSlice::single(VeskValue::I64(7)), std::nullopt, {1, 0, 0}};
  // Taking nothing gives an empty slice that still has the id, and leaves the source whole.
  SliceWithId none = one.take(0);
  EXPECT_EQ(std::get<ValueSlice>(none.values).len(), 0u);
  EXPECT_EQ(none.id, (vesk_common::IdFull{1, 0, 0}));
  EXPECT_EQ(std::get<ValueSlice>(one.values).len(), 1u);
  SliceWithId moved = one.take(1);
  EXPECT_EQ(std::get<ValueSlice>(moved.values).len(), 1u);
  // Taking everything leaves an empty slice behind, not an error.
  EXPECT_EQ(std::get<ValueSlice>(one.values).len(), 0u);

  SliceWithId plain{VeskValue::I64(1), std::nullopt, {}};
  // Only a ValueSlice can be split; with a plain value inside, `take` stops the program.
  EXPECT_DEATH(plain.take(1), "not implemented");
  EXPECT_EQ(plain.debug().substr(0, 11), "SliceWithId");
}

}  // namespace
}  // namespace vesk_internal
