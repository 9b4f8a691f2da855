/*
 * Checks the bitfield's normal form, its completeness answers, the kind of change a merge reports
 * and the byte record, using sizes whose chunk counts are easy to work out at 1024 bytes a chunk.
 */
#include "varrow-blobs/api/proto/bitfield.h"

#include <gtest/gtest.h>

namespace varrow_blobs::api::proto::bitfield {
namespace {

using R = ChunkRanges;
using Kind = Bitfield::Update::Kind;

TEST(Bitfield, ConstructorNormalises) {
  struct Case {
    R in;
    std::uint64_t size;
    R out;
  };
  // 3000 bytes make three chunks, numbered 0 to 2, so chunk 2 decides whether a set opens up.
  const std::vector<Case> cases = {
      {R::range(0, 3), 3000, R::all()},                          // every chunk present
      {R::range(2, 3), 3000, R::from(2)},                        // last chunk present: open
      {R::range(0, 2), 3000, R::range(0, 2)},                    // last chunk missing
      {R::range(5, 9), 0, R::range(5, 9)},                       // size 0: unchanged
      {R::range(0, 1), 1024, R::all()},
      {R::range(0, 1) | R::range(20, 30), 1024, R::all()},       // nothing clipped, but all covered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.in, c.size));
    EXPECT_EQ(Bitfield(c.in, c.size).ranges(), c.out);
  }
}

TEST(Bitfield, CompletenessAndValidation) {
  EXPECT_FALSE(Bitfield().is_complete());
  EXPECT_TRUE(Bitfield::complete(0).is_complete());
  EXPECT_TRUE(Bitfield::complete(0).is_validated());
  const Bitfield tail(R::range(2, 3), 3000);
  EXPECT_TRUE(tail.is_validated());
  EXPECT_FALSE(tail.is_complete());
  EXPECT_FALSE(Bitfield(R::range(0, 2), 3000).is_validated());
}

TEST(Bitfield, UpdateReportsChanges) {
  Bitfield b;
  auto u = b.update(Bitfield(R::range(0, 16), 1 << 20));
  EXPECT_EQ(u.kind, Kind::Minor);  // size changed while not validated
  EXPECT_EQ(b.size(), 1u << 20);

  u = b.update(Bitfield(R::range(0, 16), 1 << 20));
  EXPECT_EQ(u.kind, Kind::None);

  // 1 << 20 bytes are 1024 chunks; this range holds chunk 1023, the last, so the size becomes
  // proven while chunks 16 to 1007 are still absent.
  u = b.update(Bitfield(R::range(1008, 1024), 1 << 20));
  EXPECT_EQ(u.kind, Kind::Major);
  EXPECT_FALSE(u.before.validated);
  EXPECT_TRUE(u.after.validated);
  EXPECT_FALSE(u.after.complete);

  // Fills the gap, which flips complete and lets the constructor turn the set into every chunk.
  u = b.update(Bitfield(R::range(16, 1008), 1 << 20));
  EXPECT_EQ(u.kind, Kind::Major);
  EXPECT_TRUE(u.after.complete);
  EXPECT_EQ(b.ranges(), R::all());
}

TEST(Bitfield, UpdateTakesSizeOfFurtherReach) {
  Bitfield b(R::range(0, 4), 100000);
  b.update(Bitfield(R::range(0, 2), 5000));
  EXPECT_EQ(b.size(), 100000u);
  Bitfield c(R::range(0, 4), 4000);
  // Both sizes make four chunks and both sets are full, hence open, so the tie is at UINT64_MAX
  // and not at 4.
  c.update(Bitfield(R::range(0, 4), 4096));  // tie: the larger
  EXPECT_EQ(c.size(), 4096u);
}

TEST(Bitfield, RecordRoundTrip) {
  for (const Bitfield& b : {Bitfield(), Bitfield(R::range(3, 9) | R::range(20, 30), 1 << 30), Bitfield::complete(77)}) {
    auto d = Bitfield::decode(b.encode());
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(*d, b);
  }
  // A count of 1 for the size alone, then size 0; an empty set adds no boundaries.
  EXPECT_EQ(Bitfield().encode(), (std::vector<std::uint8_t>{1, 0}));
}

}  // namespace
}  // namespace varrow_blobs::api::proto::bitfield
