/*
 * Drives one movable list state with local ops and imported diffs, then reads back its values,
 * lengths, indexes and snapshot bytes. Slots and elements are tracked apart: an element keeps the
 * id that created it and points at the slot it now sits in, so a move gives it a new slot under
 * the same key. Lengths and op indexes therefore count slots that no element points to, while user
 * lengths count visible values only. The snapshot tests encode a state, decode it and compare the
 * results.
 */
#include "vesk-internal/state/movable_list/movable_list_state.h"

#include <gtest/gtest.h>

#include <random>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_common::ContainerType;
using IK = MovableListState::IndexKind;

const ContainerIdx kIdx = ContainerIdx::from_index_and_type(4, ContainerType::MovableList);

// The arena stands beside the state because raw inserts are converted through it, and the import
// contexts in the tests take its address.
struct Fixture {
  SharedArena arena;
  MovableListState s{kIdx};
  // An id reads peer, Lamport, counter, and the values take consecutive Lamports from it: three
  // values at {5, 9, 0} create elements at Lamports 9, 10 and 11 of peer 5.
  void insert(std::size_t pos, std::vector<VeskValue> values, IdFull id) {
    Op op = arena.inner_convert_op(ListOp{RawListInsert{std::move(values), pos}}, id.counter, kIdx);
    s.apply_local_op(RawOp{id, kIdx, {}}, op);
  }
  // Takes ops that are already in inner form, so the arena is not needed. The result names the
  // child containers the op dropped.
  std::vector<ContainerID> local(InnerListOp op, IdFull id) {
    return s.apply_local_op(RawOp{id, kIdx, {}}, Op{id.counter, kIdx, InnerContent(std::move(op))});
  }
  std::vector<VeskValue> values() const { return s.get_value().as_list()->items(); }
};

VeskValue I(std::int64_t v) {
  return VeskValue::I64(v);
}

TEST(MovableListTest, LocalInsertsMovesAndSets) {
  Fixture f;
  f.insert(0, {I(1), I(2), I(3)}, {5, 9, 0});
  // CompactIdLp takes the peer first and IdLp the Lamport first, so (5, 9) and {9, 5} name the
  // same element. Until it is moved, an element's position equals its own id.
  for (Lamport l : {9u, 10u, 11u}) {
    ASSERT_TRUE(f.s.elements().contains(CompactIdLp(5, l)));
    EXPECT_EQ(f.s.elements().at(CompactIdLp(5, l)).pos, (IdLp{l, 5}));
    EXPECT_TRUE(f.s.get_list_item({l, 5}));
  }
  // The target index counts after the element is taken out: 1 leaves [2, 3] and goes in at 2, the
  // end. Its new slot carries the id of the move op, Lamport 20.
  f.local(InnerListOp(ListMove{0, {9, 5}, 2}), {5, 20, 3});
  EXPECT_EQ(f.values(), (std::vector<VeskValue>{I(2), I(3), I(1)}));
  EXPECT_EQ(f.s.include_dead_len(), 3u);  // the old item went with the local move
  EXPECT_EQ(f.s.get_list_item_index({20, 5}, IK::ForOp), 2u);
  // The element is still named {9, 5}, although its slot is now {20, 5}.
  f.local(InnerListOp(ListMove{2, {9, 5}, 0}), {5, 21, 4});
  EXPECT_EQ(f.values(), (std::vector<VeskValue>{I(1), I(2), I(3)}));
  EXPECT_EQ(f.s.get_list_item_index({21, 5}, IK::ForOp), 0u);

  const ContainerID child = ContainerID::new_normal({5, 77}, ContainerType::Text);
  // Element {10, 5} holds the value 2 at index 1, so the child that replaces it must be found
  // there.
  f.local(InnerListOp(ListSet{{10, 5}, VeskValue::Container(child)}), {5, 22, 5});
  EXPECT_EQ(f.s.get_child_index(child, IK::ForUser), 1u);
  // Overwriting the child has to report it as dropped and also remove it from the child index.
  EXPECT_EQ(f.local(InnerListOp(ListSet{{10, 5}, I(9)}), {5, 23, 6}),
            std::vector<ContainerID>{child});
  EXPECT_FALSE(f.s.get_child_index(child, IK::ForUser));
}

TEST(MovableListTest, RemoteMovesLeaveInvisibleItems) {
  Fixture f;
  f.insert(0, {I(1), I(2), I(3)}, {5, 0, 0});
  // Move the first value to the end through a new item, keeping the old one.
  auto r_insert = [&](std::size_t at, IdFull id) {
    // Skips `at` slots, dead ones included, and adds one new slot. With no element pointed at it,
    // that slot would stay invisible, so callers fill in `elements` themselves.
    delta::MovableListInnerDelta d;
    d.list.push(delta::DeltaItem<delta::IdFullList>::retain(at));
    d.list.push(delta::DeltaItem<delta::IdFullList>::insert(delta::IdFullList{id}));
    return d;
  };
  delta::MovableListInnerDelta d = r_insert(3, {6, 40, 0});
  d.elements.emplace(CompactIdLp(5, 0), delta::ElementDelta{IdLp{40, 6}, I(1), false, IdLp{0, 5}});
  Diff ev = f.s.apply_diff_and_convert(InternalDiff(std::move(d)),
                                       DiffApplyContext{nullptr, &f.arena, DiffMode::Import});
  EXPECT_EQ(f.values(), (std::vector<VeskValue>{I(2), I(3), I(1)}));
  // The four slots are the dead one at 0, those of 2 and 3, and the new one for 1. A local move
  // removes the old slot, an imported one does not.
  EXPECT_EQ(f.s.include_dead_len(), 4u);
  EXPECT_EQ(f.s.len(), 3u);
  EXPECT_FALSE(f.s.get(3, IK::ForOp));  // below include-dead length, not below the user length
  bool from_move = false;
  std::size_t deletes = 0;
  // The event must show the move as one deletion and one flagged insert. These may sit in separate
  // items, so both are gathered over the whole list.
  for (const auto& ref : ev.as_list()->iter()) {
    if (const auto* rep = ref.get().as_replace()) {
      from_move |= rep->attr.from_move && rep->value.vec.size() == 1;
      deletes += rep->delete_;
    }
  }
  EXPECT_TRUE(from_move);
  EXPECT_EQ(deletes, 1u);

  // Import of a move to a smaller position than the current one is ignored.
  delta::MovableListInnerDelta back = r_insert(0, {6, 30, 1});
  // Lamport 30 loses to the stored position at Lamport 40, so the element stays at the end and the
  // slot added at 0 is dead. There are now five slots: two dead, then 2, 3 and 1.
  back.elements.emplace(CompactIdLp(5, 0),
                        delta::ElementDelta{IdLp{30, 6}, I(1), false, IdLp{0, 5}});
  f.s.apply_diff_and_convert(InternalDiff(std::move(back)),
                             DiffApplyContext{nullptr, &f.arena, DiffMode::Import});
  EXPECT_EQ(f.values(), (std::vector<VeskValue>{I(2), I(3), I(1)}));

  // Deleting two visible items and one invisible one at 0..3 (after the new
  // item at 0): 2 deleted at user index 0.
  delta::MovableListInnerDelta del;
  del.list.push(delta::DeltaItem<delta::IdFullList>::retain(1));
  // The count includes dead slots, so this takes the old slot of 1 and the slots of 2 and 3. The
  // elements of 2 and 3 go with them, while 1 survives through its newer slot.
  del.list.push(delta::DeltaItem<delta::IdFullList>::delete_(3));
  Diff dev = f.s.apply_diff_and_convert(InternalDiff(std::move(del)),
                                        DiffApplyContext{nullptr, &f.arena, DiffMode::Import});
  EXPECT_EQ(f.values(), (std::vector<VeskValue>{I(1)}));
  EXPECT_EQ(f.s.elements().size(), 1u);
}

TEST(MovableListTest, SummaryDebugForm) {
  EXPECT_EQ(fmt::format("{}", movable_list::Cache{3, 2}), "Cache { include_dead_len: 3, user_len: 2 }");
  EXPECT_EQ(fmt::format("{:#}", movable_list::Cache{3, 2}), "Cache {\n    include_dead_len: 3,\n    user_len: 2,\n}");
}

TEST(MovableListTest, ValuesByModeAndValidation) {
  Fixture f;
  f.insert(0, {I(1), I(2)}, {5, 0, 0});
  // Changes only the value of the second element: no position and no list items are given, so an
  // event can come from the value alone.
  auto set = [&](DiffMode mode, VeskValue v, IdLp value_id) {
    delta::MovableListInnerDelta d;
    d.elements.emplace(CompactIdLp(5, 1),
                       delta::ElementDelta{std::nullopt, std::move(v), true, value_id});
    return f.s.apply_diff_and_convert(InternalDiff(std::move(d)),
                                      DiffApplyContext{nullptr, &f.arena, mode});
  };
  // The element already holds this value under this value id, so nothing changes.
  EXPECT_TRUE(set(DiffMode::Import, I(2), {1, 5}).as_list()->is_empty());
  // A newer id with an equal value gives no event, yet the id must still be stored, because later
  // imports are ordered against it.
  EXPECT_TRUE(set(DiffMode::Linear, I(2), {7, 3}).as_list()->is_empty());
  EXPECT_EQ(f.s.elements().at(CompactIdLp(5, 1)).value_id, (IdLp{7, 3}));
  EXPECT_FALSE(set(DiffMode::Linear, I(8), {8, 3}).as_list()->is_empty());
  EXPECT_EQ(f.values(), (std::vector<VeskValue>{I(1), I(8)}));
  EXPECT_TRUE(
      set(DiffMode::Import, I(4), {2, 3}).as_list()->is_empty());  // older than the stored set

  delta::MovableListInnerDelta r5;
  r5.list.push(delta::DeltaItem<delta::IdFullList>::retain(5));
  EXPECT_EQ(f.s.validate_diff(InternalDiff(std::move(r5))).error().message(),
            "Decode error: (movable list diff retains 5 items but state only has 2)");
  delta::MovableListInnerDelta absent;
  // Element (9, 9) is not in the state and the delta gives it no position, so it would have no
  // slot to appear in.
  absent.elements.emplace(CompactIdLp(9, 9),
                          delta::ElementDelta{std::nullopt, I(1), true, IdLp{1, 1}});
  EXPECT_TRUE(f.s.references_absent_elem(absent));
  EXPECT_FALSE(f.s.validate_diff(InternalDiff(std::move(absent))));
}

Bytes encode(const MovableListState& s) {
  Bytes b;
  s.encode_snapshot_fast(b);
  return b;
}

// Gives "ok" or the error text, so one string comparison covers both outcomes. The value is split
// off first and the remaining bytes go to the state decoder; `out` is written only on success.
std::string decode(const Bytes& b, MovableListState* out = nullptr) {
  auto v = state::value_decode::decode_collection(b, false);
  if (!v) return v.error().message();
  auto s = MovableListState::decode_snapshot_fast(kIdx, v->first, v->second);
  if (!s) return s.error().message();
  if (out) *out = std::move(*s);
  return "ok";
}

TEST(MovableListSnapshot, LayoutsAndErrors) {
  Fixture f;
  // value, peers, 4 tables: items with the sentinel (0, true, true).
  EXPECT_EQ(encode(f.s),
            (Bytes{0, 0, 4, 3, 2, 1, 0, 2, 0, 1, 2, 0, 1, 3, 0, 0, 0, 2, 0, 0, 2, 0, 0}));
  EXPECT_EQ(decode(encode(f.s)), "ok");
  f.insert(0, {I(1)}, {5, 0, 0});
  const Bytes one = encode(f.s);
  MovableListState back(kIdx);
  ASSERT_EQ(decode(one, &back), "ok");
  EXPECT_TRUE(back == f.s);
  Bytes extra_value = one;
  // Raises the value count from 1 to 2 and slips in a second two-byte value, while the tables
  // still describe one item.
  extra_value[0] = 2;
  extra_value.insert(extra_value.begin() + 3, {3, 4});
  EXPECT_EQ(decode(extra_value),
            "Decode error: (Decode movable list state failed: unused list value)");
  Bytes three_tables = one;
  // The assertion below guards this offset: if the layout changes, the test stops there and does
  // not damage some other byte.
  const std::size_t at = 3 + 9;  // value 03 02 after count, peer table of one peer
  ASSERT_EQ(three_tables[at], 4);
  three_tables[at] = 3;
  EXPECT_EQ(decode(three_tables)
                .rfind("Decode error: (Decode movable list state failed: invalid metadata: ", 0),
            0u);
}

TEST(MovableListSnapshot, RandomListsRoundTripByteExact) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 25; ++round) {
    Fixture f;
    Lamport clock = 0;
    Counter counter = 0;
    for (int step = 0; step < 40; ++step) {
      const std::size_t n = f.s.include_dead_len();
      const int op = static_cast<int>(rng() % 6);
      // Peers 1 and 2 share one clock and one counter, so local ids never clash. An insert of two
      // values moves both on by two.
      const IdFull id{1 + rng() % 2, clock, counter};
      // With nothing visible only an insert is possible, since the other branches pick from
      // `elems`, and a remainder by zero is undefined.
      if (op < 2 || f.s.len() == 0) {
        f.insert(rng() % (n + 1), {I(step), I(-step)}, id);
        clock += 2;
        counter += 2;
        continue;
      }
      auto visible = f.s.get_value().as_list()->items();
      std::vector<IdLp> elems;
      f.s.for_each_item([&](const MovableListState::ListItem& i) {
        if (i.pointed_by) elems.push_back(i.pointed_by->to_idlp());
      });
      const std::size_t k = rng() % elems.size();
      if (op == 2) {
        f.local(InnerListOp(ListSet{elems[k], I(1000 + step)}), id);
      } else if (op == 5) {
        // A remote move: a new item from the diff, the old one left invisible.
        const IdLp e = elems[k];
        delta::MovableListInnerDelta d;
        d.list.push(delta::DeltaItem<delta::IdFullList>::retain(rng() % (n + 1)));
        // Lamport clock + 500 is above that of every earlier slot, so the move always wins: at
        // clock 12 it is 512, while an earlier remote move reached 511 at most. Peer 7 keeps the
        // id apart from local ones.
        d.list.push(delta::DeltaItem<delta::IdFullList>::insert(
            delta::IdFullList{IdFull{7, clock + 500, counter}}));
        const auto& el = f.s.elements().at(CompactIdLp(e.peer, e.lamport));
        // The value and its id are copied from the stored element, so only the position changes.
        d.elements.emplace(CompactIdLp(e.peer, e.lamport),
                           delta::ElementDelta{IdLp{clock + 500, 7}, el.value, false, el.value_id});
        f.s.apply_diff(InternalDiff(std::move(d)),
                       DiffApplyContext{nullptr, &f.arena, DiffMode::Import});
      } else if (op == 3) {
        // The op needs an index that counts dead slots, so the element's current position is
        // looked up in that form.
        const auto from = *f.s.get_list_item_index(
            f.s.elements().at(CompactIdLp(elems[k].peer, elems[k].lamport)).pos, IK::ForOp);
        f.local(InnerListOp(ListMove{static_cast<std::uint32_t>(from), elems[k],
                                     static_cast<std::uint32_t>(rng() % n)}),
                id);
      } else {
        // The index ranges over dead slots too, so a delete may leave the visible values as they
        // were.
        const std::size_t at = rng() % n;
        f.local(InnerListOp(DeleteSpanWithId{{1, 0}, {static_cast<std::int64_t>(at), 1}}), id);
      }
      ++clock;
      ++counter;
    }
    const Bytes b = encode(f.s);
    MovableListState back(kIdx);
    ASSERT_EQ(decode(b, &back), "ok") << round;
    EXPECT_TRUE(back == f.s);
    // Writing the decoded state again must give the same bytes, which also pins the order in which
    // peers and items are written.
    EXPECT_EQ(encode(back), b);
  }
}

}  // namespace
}  // namespace vesk_internal
