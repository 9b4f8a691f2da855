/*
 * Exercises the range set through its operators, queries and pushes, then the small vector, shared
 * bytes and error types. Expected sets are mostly built by union from simple ranges and compared
 * by their boundaries, so a result that failed to merge touching ranges would not pass.
 */
#include "support/range_set.h"

#include <gtest/gtest.h>

#include "support/io_error.h"
#include "support/shared_bytes.h"
#include "support/small_vec.h"

namespace support {
namespace {

TEST(RangeSet, Operations) {
  const RangeSet a = RangeSet::range(2, 5) | RangeSet::range(8, 10);
  const RangeSet b = RangeSet::range(4, 9);
  EXPECT_EQ(a | b, RangeSet::range(2, 10));
  EXPECT_EQ(a & b, RangeSet::range(4, 5) | RangeSet::range(8, 9));
  EXPECT_EQ(a - b, RangeSet::range(2, 4) | RangeSet::range(9, 10));
  // Every boundary flips this one: 2 in, 4 out, 5 in, 8 out, 9 in, 10 out.
  EXPECT_EQ(a ^ b, RangeSet::range(2, 4) | RangeSet::range(5, 8) | RangeSet::range(9, 10));
  // Touching ranges merge; open sets stay open.
  EXPECT_EQ(RangeSet::range(1, 3) | RangeSet::range(3, 6), RangeSet::range(1, 6));
  EXPECT_EQ(RangeSet::from(7) | RangeSet::range(2, 4), RangeSet::range(2, 4) | RangeSet::from(7));
  EXPECT_EQ(RangeSet::all() - RangeSet::range(0, 3), RangeSet::from(3));
  EXPECT_EQ(RangeSet::all() & RangeSet::range(5, 6), RangeSet::range(5, 6));
  // From 6 on both sets hold every number, so two open sets give a bounded one.
  EXPECT_EQ(RangeSet::from(4) ^ RangeSet::from(6), RangeSet::range(4, 6));
  EXPECT_TRUE((a - a).is_empty());
  EXPECT_TRUE(RangeSet::range(5, 5).is_empty());
  EXPECT_EQ((RangeSet::range(2, 4) | RangeSet::from(7)).to_string(), "{[2, 4), [7, ..)}");
}

TEST(RangeSet, Queries) {
  const RangeSet s = RangeSet::range(2, 5) | RangeSet::from(9);
  EXPECT_FALSE(s.contains(1));
  EXPECT_TRUE(s.contains(2));
  EXPECT_FALSE(s.contains(5));
  EXPECT_TRUE(s.contains(1000));
  EXPECT_TRUE(s.intersects(4, 6));
  EXPECT_FALSE(s.intersects(5, 9));
  EXPECT_TRUE(s.intersects(8, 10));
  // 3 is a member, but an empty query range meets nothing.
  EXPECT_FALSE(s.intersects(3, 3));
  EXPECT_TRUE(s.any_from(6));
  EXPECT_FALSE(RangeSet::range(2, 5).any_from(5));
  EXPECT_EQ(RangeSet::range(2, 5).end(), 5u);
  EXPECT_EQ(s.end(), std::nullopt);
  EXPECT_EQ(RangeSet::from_boundaries(std::vector<std::uint64_t>{1, 1}), std::nullopt);
  // An odd count is valid: the unpaired 6 opens the last range.
  EXPECT_EQ(RangeSet::from_boundaries(std::vector<std::uint64_t>{1, 4, 6}), RangeSet::range(1, 4) | RangeSet::from(6));
}

TEST(RangeSet, PushedRangesGiveTheUnion) {
  RangeSet s;
  s.push_range(3, 3);  // empty: nothing
  s.push_range(2, 4);
  s.push_range(4, 6);  // touching: joins the last range
  s.push_range(8, 9);
  EXPECT_EQ(s, RangeSet::range(2, 6) | RangeSet::range(8, 9));
  // Pushing onto an open set aborts, so the copy takes push_from(9) and s stays bounded for
  // push_from(12).
  RangeSet joined = s;
  // 9 is the current end, so it is dropped and [8, 9) becomes [8, ..).
  joined.push_from(9);
  EXPECT_EQ(joined, RangeSet::range(2, 6) | RangeSet::from(8));
  s.push_from(12);
  EXPECT_EQ(s, RangeSet::range(2, 6) | RangeSet::range(8, 9) | RangeSet::from(12));
  RangeSet all;
  all.push_from(0);
  EXPECT_TRUE(all.is_all());
}

TEST(SmallVec, InlineThenHeap) {
  SmallVec<std::string, 2> v;
  v.push_back("a");
  v.push_back("b");
  EXPECT_TRUE(v.is_inline());
  // The third element exceeds the two inline slots and moves the contents to the heap.
  v.push_back(std::string(100, 'c'));
  EXPECT_FALSE(v.is_inline());
  SmallVec<std::string, 2> copy = v;
  SmallVec<std::string, 2> moved = std::move(v);
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(moved.back(), std::string(100, 'c'));
  SmallVec<std::string, 2> small{"x"};
  SmallVec<std::string, 2> taken = std::move(small);
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], "x");
  taken = copy;
  EXPECT_EQ(taken.size(), 3u);
}

TEST(SharedBytes, TakesOverAndSlicesWithoutCopy) {
  std::vector<std::uint8_t> v = {1, 2, 3, 4, 5};
  // Taken before the move, to show below that the bytes stay where they were.
  const std::uint8_t* p = v.data();
  SharedBytes b(std::move(v));
  EXPECT_EQ(b.data(), p);
  SharedBytes s = b.slice(1, 3);
  EXPECT_TRUE(s.shares_with(b));
  EXPECT_EQ(s, SharedBytes::copy_of(std::vector<std::uint8_t>{2, 3, 4}));
  // Slices are clamped to the 5 bytes: from 4 one is left, from 9 none.
  EXPECT_EQ(b.slice(4, 10).size(), 1u);
  EXPECT_TRUE(b.slice(9, 1).empty());
}

TEST(IoError, KindsAndTexts) {
  EXPECT_EQ(io_error(IoKind::UnexpectedEof).to_string(), "unexpected end of file");
  // An empty text given explicitly replaces the kind's default text.
  EXPECT_EQ(io_error(IoKind::InvalidData, "").to_string(), "");
  EXPECT_EQ(io_kind(io_error(IoKind::ConnectionReset, "reset")), IoKind::ConnectionReset);
  EXPECT_EQ(io_kind(Error("plain")), std::nullopt);
}

TEST(Error, TransparentLinksPrintAsTheirSource) {
  Error e = Error::transparent(make_error_code(IoKind::Other), Error("inner").context("outer"));
  EXPECT_EQ(e.to_string(), "outer: inner");
  // message() gives the text of the link's own code, which to_string passes over for the source's.
  EXPECT_EQ(e.message(), "other error");
  EXPECT_TRUE(e.is(IoKind::Other));
  EXPECT_EQ(std::move(e).context("top").to_string(), "top: outer: inner");
}

}  // namespace
}  // namespace support
