/*
 * Checks the tree arithmetic alone, then outboards built from whole blobs, against two independent
 * results: the root that b3sum prints and the recursive reference_outboard. The one-call and the
 * streaming builder must both give the reference's bytes, and valid_ranges must then accept intact
 * data and drop just the subtree below a damaged byte. Many sizes sit where the shape changes:
 * empty, one full group, one byte more. The b3sum tests run that program, so it has to be
 * installed.
 */
#include "varrow-blobs/bao/outboard.h"

#include <gtest/gtest.h>

#include "support/encoding.h"
#include "varrow-blobs/bao/testing/blob_fixture.h"

namespace varrow_blobs::bao {
namespace {

using testing::blob_bytes;

TEST(Tree, ShapeAndPreOrder) {
  struct Case {
    std::uint64_t size, groups, outboard;
  };
  // 4210688 bytes are exactly 257 groups, so 256 parents of 64 bytes give 16384; one more byte
  // opens another group and adds one pair.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 0}, Case{16384, 1, 0}, Case{16385, 2, 64},
                        Case{4210688, 257, 16384}, Case{4210689, 258, 16448}}) {
    BaoTree t(c.size);
    EXPECT_EQ(t.groups(), c.groups) << c.size;
    EXPECT_EQ(t.outboard_size(), c.outboard) << c.size;
  }
  // Five groups: root [0,5), [0,4), [0,2), [2,4); group 4 hangs off the root.
  BaoTree five(4 * kGroupSize + 1);
  EXPECT_EQ(five.pre_order_index(0, 3), 0u);
  EXPECT_EQ(five.pre_order_index(0, 2), 1u);
  EXPECT_EQ(five.pre_order_index(0, 1), 2u);
  // Start 2 gives 2 - popcount(2) = 1 for the pair of [0,2); the ancestors [0,4) and [0,5) add two
  // more, hence 3.
  EXPECT_EQ(five.pre_order_index(2, 1), 3u);
}

TEST(Tree, TruncateAsksForTheLastChunkPastTheEnd) {
  BaoTree t(3000);  // chunks 0..2
  EXPECT_EQ(t.truncate(ChunkRanges::range(1, 2)), ChunkRanges::range(1, 2));
  EXPECT_EQ(t.truncate(ChunkRanges::range(10, 20)), ChunkRanges::range(2, 3));
  EXPECT_EQ(t.truncate(ChunkRanges::all()), ChunkRanges::range(0, 3));
  // The empty blob has no chunks but still one leaf, so chunk 0 stays in the request.
  EXPECT_EQ(BaoTree(0).truncate(ChunkRanges::all()), ChunkRanges::range(0, 1));
  EXPECT_TRUE(t.truncate(ChunkRanges()).is_empty());
}

TEST(Outboard, RootsMatchB3sum) {
  for (std::size_t size : {0, 1, 1024, 1025, 16383, 16384, 16385, 4210688}) {
    auto data = blob_bytes(size, size);
    Outboard ob = compute_outboard(data);
    EXPECT_EQ(support::hex_encode(ob.root), testing::b3sum_hex(data)) << size;
  }
}

TEST(Outboard, HundredMebibytesMatchB3sum) {
  auto data = blob_bytes(100 << 20, 7);
  Outboard ob = compute_outboard(data);
  EXPECT_EQ(support::hex_encode(ob.root), testing::b3sum_hex(data));
  EXPECT_EQ(ob.outboard.size(), BaoTree(data.size()).outboard_size());
}

// The streaming builder, fed in awkward pieces, gives the same outboard as
// a top-down construction, and the outboard verifies the data back to the
// root.
TEST(Outboard, MatchesTopDownConstructionAndRehashesToTheRoot) {
  for (std::size_t size : {0, 1, 16384, 16385, 5 * 16384 + 7, 4210688, 4210689}) {
    auto data = blob_bytes(size, size + 1);
    Digest ref_root;
    auto ref = testing::reference_outboard(data, ref_root);

    std::vector<std::uint8_t> ob(BaoTree(size).outboard_size());
    MemoryPairSink sink(ob);
    OutboardBuilder builder(size, sink);
    for (std::size_t off = 0; off < size;) {
      // The pieces run 1000, 2000, 4000 and so on up to 64000, then wrap to 58000, so they end
      // inside groups as well as span several.
      std::size_t n = std::min<std::size_t>(size - off, 1000 + off % 70000);
      ASSERT_TRUE(builder.update(std::span(data).subspan(off, n)));
      off += n;
    }
    auto root = builder.finish();
    ASSERT_TRUE(root) << size;
    EXPECT_EQ(*root, ref_root) << size;
    EXPECT_EQ(ob, ref) << size;
    EXPECT_EQ(compute_outboard(data).outboard, ref) << size;

    if (size > kGroupSize) {
      // With two or more groups, pair 0 is the root's, and only hashing it with the root flag
      // gives the root.
      EXPECT_EQ(parent_cv(ob.data(), true), *root);
    }
    auto valid = valid_ranges(*root, data, ob, ChunkRanges::all());
    ASSERT_TRUE(valid);
    EXPECT_EQ(*valid, size == 0 ? ChunkRanges() : ChunkRanges::range(0, BaoTree(size).chunks())) << size;
  }
}

TEST(Outboard, BuilderRefusesWrongLengths) {
  // 19999 and 20000 bytes both make two groups, so one pair is all the sink must hold.
  std::vector<std::uint8_t> ob(64);
  MemoryPairSink sink(ob);
  auto data = blob_bytes(20000, 1);
  OutboardBuilder more(19999, sink);
  EXPECT_FALSE(more.update(data));
  OutboardBuilder fewer(20000, sink);
  ASSERT_TRUE(fewer.update(std::span(data).first(19999)));
  auto root = fewer.finish();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().to_string(), "the blob's data ended early");
}

TEST(Outboard, ValidRangesLeaveOutWhatDoesNotVerify) {
  auto data = blob_bytes(5 * kGroupSize + 100, 3);  // six groups, 81 chunks
  Outboard ob = compute_outboard(data);

  auto bad_data = data;
  // The byte lies in group 2, so chunks 32..47 drop out and its neighbours stay.
  bad_data[2 * kGroupSize + 5] ^= 1;
  auto v = valid_ranges(ob.root, bad_data, ob.outboard, ChunkRanges::all());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ChunkRanges::range(0, 32) | ChunkRanges::range(48, 81));

  // Pair 1 is the parent of groups 0..3: its whole subtree is lost.
  auto bad_ob = ob.outboard;
  bad_ob[kPairSize + 3] ^= 1;
  v = valid_ranges(ob.root, data, bad_ob, ChunkRanges::all());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ChunkRanges::range(64, 81));

  v = valid_ranges(ob.root, data, ob.outboard, ChunkRanges::range(20, 21));
  ASSERT_TRUE(v);
  // A group is the smallest unit that verifies, so asking for chunk 20 reports all of group 1.
  EXPECT_EQ(*v, ChunkRanges::range(16, 32));

  // Six groups need 5 * 64 = 320 bytes of outboard.
  EXPECT_FALSE(valid_ranges(ob.root, data, std::span(ob.outboard).first(64), ChunkRanges::all()));
}

}  // namespace
}  // namespace varrow_blobs::bao
