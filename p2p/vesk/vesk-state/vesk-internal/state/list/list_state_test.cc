/*
 * Tests list edits on small worked cases and snapshots on both fixed and random lists. The edit
 * tests cross the boundary between vector and tree, then go through local ops and diffs. The
 * snapshot tests use encode and decode_msg, which split the bytes into the value section and the
 * rest, the two inputs decode_snapshot_fast takes.
 */
#include "vesk-internal/state/list/list_state.h"

#include <gtest/gtest.h>

#include <random>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_common::ContainerType;

const ContainerIdx kIdx = ContainerIdx::from_index_and_type(1, ContainerType::List);

// Different n give different ids, so a test can follow one child as its position changes.
ContainerID child(int n) {
  return ContainerID::new_normal({9, n}, ContainerType::Map);
}

TEST(ListStateTest, TinyAndTreeFormsKeepOrderAndChildPositions) {
  ListState s(kIdx);
  for (int i = 0; i < 5; ++i) {
    s.insert(static_cast<std::size_t>(i), VeskValue::Container(child(i)),
             IdFull{1, static_cast<Lamport>(i), i});
    // The list holds i + 1 elements here: four still fit the vector, and the fifth builds the
    // tree.
    EXPECT_EQ(s.is_tiny(), i < 4);
  }
  EXPECT_EQ(s.get_child_container_index(child(3)), 3u);
  // A plain value in front makes six elements and shifts child(3) from 3 to 4 without touching its
  // leaf entry.
  s.insert(0, VeskValue::I64(-1), IdFull{2, 9, 0});
  EXPECT_EQ(s.get_child_container_index(child(3)), 4u);
  std::vector<ContainerID> removed;
  // Takes out the plain value and child(0), but only the child is reported. Four elements remain,
  // so the list returns to its vector and child(3) stands at 2.
  s.delete_range(0, 2, &removed);
  EXPECT_EQ(removed, std::vector<ContainerID>{child(0)});
  EXPECT_TRUE(s.is_tiny());
  EXPECT_EQ(s.get_child_container_index(child(3)), 2u);
  EXPECT_FALSE(s.get_child_container_index(child(0)));
  // An empty range is valid and changes nothing.
  s.delete_range(1, 1);
  EXPECT_EQ(s.len(), 4u);
}

TEST(ListStateTest, LocalOps) {
  SharedArena arena;
  ListState s(kIdx);
  Op ins = arena.inner_convert_op(
      ListOp{
          RawListInsert{{VeskValue::I64(0), VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3),
                         VeskValue::I64(4), VeskValue::I64(5), VeskValue::I64(6)},
                        0}},
      10, kIdx);
  s.apply_local_op(RawOp{{7, 20, 10}, kIdx, {}}, ins);
  // The op starts at Lamport 20 and counter 10, so the third value gets 22 and 12.
  EXPECT_EQ(s.get(2)->id, (IdFull{7, 22, 12}));
  auto del = [&](std::int64_t pos, std::int64_t len) {
    Op op{30, kIdx, InnerContent(InnerListOp(DeleteSpanWithId{{7, 10}, {pos, len}}))};
    s.apply_local_op(RawOp{{7, 40, 30}, kIdx, {}}, op);
  };
  del(5, -2);  // removes 4 and 5
  EXPECT_EQ(s.to_vec(),
            (std::vector<VeskValue>{VeskValue::I64(0), VeskValue::I64(1), VeskValue::I64(2),
                                    VeskValue::I64(3), VeskValue::I64(6)}));
  del(1, 2);  // removes 1 and 2
  EXPECT_EQ(s.to_vec(),
            (std::vector<VeskValue>{VeskValue::I64(0), VeskValue::I64(3), VeskValue::I64(6)}));
  del(1, 0);  // nothing
  EXPECT_EQ(s.len(), 3u);
}

// Builds a diff from letters: r retains n elements, d deletes n, and i inserts n copies of one
// value whose ids start at peer 3, Lamport 1, counter 1.
delta::Delta<SliceWithId> diff_of(std::vector<std::pair<char, std::size_t>> items) {
  delta::Delta<SliceWithId> d;
  for (auto [k, n] : items) {
    if (k == 'r') d.push(delta::DeltaItem<SliceWithId>::retain(n));
    if (k == 'd') d.push(delta::DeltaItem<SliceWithId>::delete_(n));
    if (k == 'i') {
      std::vector<VeskValue> v(n, VeskValue::I64(7));
      d.push(delta::DeltaItem<SliceWithId>::insert(
          SliceWithId{ValueSlice::make(std::move(v)), std::nullopt, {3, 1, 1}}));
    }
  }
  return d;
}

TEST(ListStateTest, DiffsAreValidatedAndConvertedToEvents) {
  ListState s(kIdx);
  s.insert(0, VeskValue::I64(1), {1, 0, 0});
  s.insert(1, VeskValue::I64(2), {1, 1, 1});
  EXPECT_NE(s.validate_diff(diff_of({{'r', 3}}))
                .error()
                .message()
                .find("list diff retains 3 items but state only has 2"),
            std::string::npos);
  // One retained and two deleted elements would need a length of three.
  EXPECT_NE(s.validate_diff(diff_of({{'r', 1}, {'d', 2}}))
                .error()
                .message()
                .find("list diff deletes 2 at 1 but state only has 2"),
            std::string::npos);
  ASSERT_TRUE(s.validate_diff(diff_of({{'r', 1}, {'i', 20}, {'d', 1}})));
  DiffApplyContext ctx;
  Diff ev = s.apply_diff_and_convert(diff_of({{'r', 1}, {'i', 20}, {'d', 1}}), ctx);
  std::vector<std::size_t> inserts;
  for (const auto& item : ev.as_list()->iter()) {
    // Items without inserted values are skipped, so only the sizes of the insert chunks are
    // compared.
    if (const auto* r = item.get().as_replace(); r && r->value.vec.size() > 0)
      inserts.push_back(r->value.vec.size());
  }
  EXPECT_EQ(inserts, (std::vector<std::size_t>{8, 8, 4}));
  // The length is 2 + 20 - 1 = 21. Index 3 is the third inserted value, as the insert began at
  // index 1, so its Lamport and counter have both risen from 1 to 3.
  EXPECT_EQ(s.len(), 21u);
  EXPECT_EQ(s.get(3)->id, (IdFull{3, 3, 3}));
}

Bytes encode(const ListState& s, VeskValue* value = nullptr) {
  Bytes b;
  s.encode_snapshot_fast(b);
  // On request, the value section is decoded back from the same bytes, ready to be passed to
  // decode_snapshot_fast.
  if (value) {
    auto v = state::value_decode::decode_collection(b, false);
    *value = v->first;
  }
  return b;
}

// An error from either decoding stage comes back as text, so tests can compare whole messages.
std::string decode_msg(const Bytes& b) {
  auto v = state::value_decode::decode_collection(b, false);
  if (!v) return v.error().message();
  auto s = ListState::decode_snapshot_fast(kIdx, v->first, v->second);
  return s ? "ok" : s.error().message();
}

TEST(ListSnapshot, EmptyBytesAndErrors) {
  ListState s(kIdx);
  EXPECT_EQ(encode(s), (Bytes{0, 0, 1, 3, 0, 0, 0}));
  EXPECT_EQ(decode_msg(encode(s)), "ok");
  s.insert(0, VeskValue::I64(1), {1, 0, 0});
  Bytes b = encode(s);
  Bytes fewer_values = b;
  // Sets the value count to 0 and drops the two bytes of the only value, which leaves an id row
  // without a value.
  fewer_values[0] = 0;
  fewer_values.erase(fewer_values.begin() + 1, fewer_values.begin() + 3);
  EXPECT_EQ(decode_msg(fewer_values),
            "Decode error: (Decode list state failed: id/value length mismatch)");
  // Two values, one id row.
  Bytes more_values{2, 3, 2, 3, 4};
  // The value section of b is its first three bytes, so copying from the fourth keeps the original
  // peer and id tables.
  more_values.insert(more_values.end(), b.begin() + 3, b.end());
  EXPECT_EQ(decode_msg(more_values),
            "Decode error: (Decode list state failed: id/value length mismatch)");
  Bytes no_table{1, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the detail after it open.
  EXPECT_EQ(
      decode_msg(no_table).rfind("Decode error: (Decode list state failed: invalid id table: ", 0),
      0u);
}

TEST(ListSnapshot, RandomListsRoundTripByteExact) {
  // The fixed seed lets a failing round be repeated.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    ListState s(kIdx);
    // Lengths range from 0 to 39, which puts both storage forms within reach.
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const PeerID peer = rng() % 3;
      const auto c = static_cast<vesk_common::Counter>(rng() % 100);
      VeskValue v = rng() % 4 ? VeskValue::I64(static_cast<std::int64_t>(rng()))
                              : VeskValue::Container(child(i));
      // The position may equal the length, so appends occur too. Lamport times lie 0 to 4 above
      // the counter.
      s.insert(rng() % (s.len() + 1), std::move(v),
               IdFull{peer, static_cast<Lamport>(c + rng() % 5), c});
    }
    VeskValue value;
    const Bytes b = encode(s, &value);
    auto v = state::value_decode::decode_collection(b, false);
    auto back = ListState::decode_snapshot_fast(kIdx, v->first, v->second);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == s);
    // Encoding the decoded list again must give identical bytes, including the peer table, whose
    // entries are registered in list order.
    EXPECT_EQ(encode(*back), b);
    EXPECT_EQ(back->get_child_containers(), s.get_child_containers());
  }
}

}  // namespace
}  // namespace vesk_internal
