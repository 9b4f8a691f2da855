// The id-to-cursor index: fragment cutting and merging, look-ups and the
// re-pointing of leaves after cuts.
#include "vesk-internal/tracker/id_to_cursor.h"

#include <gtest/gtest.h>

namespace vesk_internal {
namespace {

// The second member is fixed, so two of these leaves are equal exactly when their slots are. They
// name no element of a real tree, as the index just stores and compares them.
LeafIndex leaf(std::uint32_t slot) {
  return LeafIndex(support::ArenaSlotIndex{slot, 1});
}

// The peer must have fragments, since the pointer is dereferenced unchecked.
std::vector<std::uint32_t> fragment_lens(const IdToCursor& index, PeerID peer) {
  std::vector<std::uint32_t> out;
  for (const Fragment& f : *index.fragments(peer)) out.push_back(f.len());
  return out;
}

// Covers both ways a fragment ends: one-by-one inserts stop merging at 255 ids, and a single
// insert of 600 is cut at 256.
TEST(IdToCursor, FragmentsStopAt256Ids) {
  IdToCursor a;
  for (Counter c = 0; c < 300; ++c) a.insert(1, c, InsertSet(InsertEntry{leaf(3), 1}));
  EXPECT_EQ(fragment_lens(a, 1), (std::vector<std::uint32_t>{255, 45}));
  EXPECT_EQ(a.fragments(1)->front().counter, 0);
  EXPECT_EQ((*a.fragments(1))[1].counter, 255);

  IdToCursor b;
  b.insert(1, 0, InsertSet(InsertEntry{leaf(4), 600}));
  EXPECT_EQ(fragment_lens(b, 1), (std::vector<std::uint32_t>{256, 256, 88}));
  EXPECT_EQ(b.get_insert({1, 599}), leaf(4));
  // Id 600 is one past the end: its offset in the last fragment, which starts at 512, is 88, equal
  // to that fragment's length.
  EXPECT_FALSE(b.get_insert({1, 600}));
  EXPECT_FALSE(b.get_insert({2, 0}));

  // A change spanning two fragments re-points both.
  b.update_insert({1, {200, 300}}, leaf(5));
  // The change covers 200 to 255 in the first fragment and 256 to 299 in the second; the ids on
  // either side must keep their old leaf.
  EXPECT_EQ(b.get_insert({1, 199}), leaf(4));
  EXPECT_EQ(b.get_insert({1, 200}), leaf(5));
  EXPECT_EQ(b.get_insert({1, 299}), leaf(5));
  EXPECT_EQ(b.get_insert({1, 300}), leaf(4));
}

TEST(IdToCursor, ABackwardDeleteRecordedOneByOneIsOneFragment) {
  IdToCursor index;
  // Op counters 10, 11, 12 removed elements 7@2, 6@2 and 5@2.
  for (Counter k = 0; k < 3; ++k) index.insert(1, 10 + k, IdSpan{2, {7 - k, 6 - k}});
  // {7, 6} and {6, 5} join as {7, 5}, and the third record extends that to {7, 4}.
  ASSERT_EQ(index.fragments(1)->size(), 1u);
  const auto& span = std::get<IdSpan>(index.fragments(1)->front().cursor);
  EXPECT_EQ(span.counter, (vesk_common::CounterSpan{7, 4}));
  // Ops 11 and 12 are offsets 1 and 2, so the piece starts at 6 and its exclusive end is 4.
  auto pieces = index.iter({1, {11, 13}});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(std::get<DeletePiece>(pieces[0]).target.counter, (vesk_common::CounterSpan{6, 4}));
}

// Three changes to one fragment take the path that flattens the set.
TEST(IdToCursor, BatchUpdatesKeepElementOrder) {
  IdToCursor index;
  index.insert(1, 0, InsertSet(InsertEntry{leaf(1), 10}));
  index.update_insert_batch(
      {{{1, {2, 4}}, leaf(2)}, {{1, {4, 6}}, leaf(2)}, {{1, {8, 10}}, leaf(3)}});
  const auto& set = std::get<InsertSet>(index.fragments(1)->front().cursor);
  // The changes at [2, 4) and [4, 6) share a leaf and must come back as one entry of 4.
  const std::vector<InsertEntry> want{{leaf(1), 2}, {leaf(2), 4}, {leaf(1), 2}, {leaf(3), 2}};
  ASSERT_EQ(set.entries().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(set.entries()[i].leaf, want[i].leaf) << i;
    EXPECT_EQ(set.entries()[i].len, want[i].len) << i;
  }
  EXPECT_EQ(set.len(), 10u);
}

TEST(IdToCursor, ALargeSetAnswersAsASmallOne) {
  IdToCursor index;
  // `insert` would cut this run into fragments of 256; here one set has to hold all 1000 ids.
  index.insert_without_split(1, 0, InsertSet(InsertEntry{leaf(0), 1000}));
  // Cutting the run into many leaves turns its set into a tree.
  for (std::uint32_t k = 0; k < 60; ++k)
    index.update_insert({1, {static_cast<Counter>(k * 10), static_cast<Counter>(k * 10 + 5)}},
                        leaf(k + 1));
  const auto& set = std::get<InsertSet>(index.fragments(1)->front().cursor);
  // Each update after the first adds two entries, so the list holds 32 after sixteen updates and
  // the seventeenth builds the tree.
  EXPECT_TRUE(set.is_large());
  // Checks the last id of each moved range and the first id after it.
  for (std::uint32_t k = 0; k < 60; ++k) {
    EXPECT_EQ(index.get_insert({1, static_cast<Counter>(k * 10 + 4)}), leaf(k + 1)) << k;
    EXPECT_EQ(index.get_insert({1, static_cast<Counter>(k * 10 + 5)}), leaf(0)) << k;
  }
  std::uint32_t total = 0;
  for (const IdPiece& p : index.iter({1, {0, 1000}}))
    total += std::get<InsertPiece>(p).span.counter.len();
  // The pieces must cover each id once, with no gap or overlap.
  EXPECT_EQ(total, 1000u);
  // A span inside the tree starts at its own entry, mid-entry or on a
  // boundary, and ends inside the last one it touches.
  struct Case {
    Counter from, to;
    // Ids from k * 10 to k * 10 + 4 lie in slot k + 1 and the rest in slot 0, so 590 belongs to
    // slot 60.
    std::vector<std::pair<std::uint32_t, vesk_common::CounterSpan>> pieces;  // leaf slot, ids
  };
  const std::vector<Case> cases = {
      {13, 27, {{2, {13, 15}}, {0, {15, 20}}, {3, {20, 25}}, {0, {25, 27}}}},
      {15, 16, {{0, {15, 16}}}},
      {590, 1000, {{60, {590, 595}}, {0, {595, 1000}}}},
  };
  for (const Case& c : cases) {
    const auto got = index.iter({1, {c.from, c.to}});
    ASSERT_EQ(got.size(), c.pieces.size()) << c.from;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& p = std::get<InsertPiece>(got[i]);
      EXPECT_EQ(p.leaf, leaf(c.pieces[i].first)) << c.from << " " << i;
      EXPECT_EQ(p.span.counter, c.pieces[i].second) << c.from << " " << i;
    }
  }
}

}  // namespace
}  // namespace vesk_internal
