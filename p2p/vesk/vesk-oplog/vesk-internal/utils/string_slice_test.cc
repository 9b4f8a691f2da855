/*
 * Exercises both storage forms of the text slice, the counting functions and the checks that stop
 * the program. The arena cases use multi-byte letters so that byte and scalar offsets differ, and
 * the owned cases measure the real capacity before filling it.
 */
#include "vesk-internal/utils/string_slice.h"

#include <gtest/gtest.h>

#include "vesk-internal/utils/utf16.h"

namespace vesk_internal {
namespace {

using utils::utf16::count_unicode_chars;
using utils::utf16::count_utf16_len;

TEST(StringSliceTest, ArenaSlicesSplitAndMergeWithoutCopying) {
  StrArena arena;
  arena.alloc("héllo wörld");
  // The text is 13 bytes but 11 scalars, as é and ö take two bytes each.
  StringSlice s(arena.slice(0, static_cast<std::uint32_t>(arena.byte_len())));
  EXPECT_EQ(s.rle_len(), 11u);

  StringSlice whole = s;
  StringSlice right = whole.split(0);
  EXPECT_EQ(whole.as_str(), "");
  EXPECT_EQ(right.as_str(), "héllo wörld");
  EXPECT_TRUE(whole.as_arena()->same_buffer(*right.as_arena()));

  StringSlice left = s;
  // The cut falls at byte 3, giving the ranges 0..3 and 3..13.
  StringSlice tail = left.split(2);
  EXPECT_EQ(left.as_str(), "hé");
  EXPECT_EQ(tail.as_str(), "llo wörld");
  ASSERT_TRUE(left.can_merge(tail));
  left.merge_right(tail);
  EXPECT_EQ(left.as_str(), "héllo wörld");
  // merge_right left `tail` at 3..13, so the slice 0..3 touches it on the left.
  tail.merge_left(StringSlice(arena.slice(0, 3)));
  EXPECT_EQ(tail.as_str(), "héllo wörld");
  EXPECT_EQ(s._slice(1, 4).as_str(), "éll");

  // Arena slices never take inserts.
  auto refused = s.try_insert(1, StringSlice::from_str("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as_str(), "x");
}

TEST(StringSliceTest, OwnedStringsGrowOnlyIntoTheirCapacity) {
  std::string text = "abé";
  text.reserve(6);
  StringSlice s(std::move(text));
  // reserve promises only a minimum, so the spare room is measured instead of assumed.
  const std::size_t room = s.capacity() - s.as_str().size();
  // Fills the string to its last free byte, which makes the one-byte insert below fail.
  auto fits = s.try_insert(2, StringSlice(std::string(room, 'x')));
  ASSERT_TRUE(fits);
  EXPECT_EQ(s.as_str(), "ab" + std::string(room, 'x') + "é");
  auto refused = s.try_insert(0, StringSlice::from_str("y"));  // one byte short
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as_str(), "y");

  StringSlice o = StringSlice::from_str("abc");
  StringSlice r = o.split(0);
  EXPECT_EQ(o.as_str(), "");
  EXPECT_EQ(r.as_str(), "abc");
  StringSlice d;  // the empty default keeps room to take short text in place
  EXPECT_TRUE(d.can_merge(StringSlice::from_str("hello")));
  d.merge_right(StringSlice::from_str("hello"));
  d.merge_left(StringSlice::from_str(">"));
  EXPECT_EQ(d.as_str(), ">hello");
  EXPECT_EQ(fmt::format("{}", d), "StringSlice { bytes: \">hello\" }");
}

TEST(StringSliceTest, Counting) {
  EXPECT_EQ(count_utf16_len("a😀é"), 4u);
  EXPECT_EQ(count_unicode_chars("a😀é"), 3u);
  std::string long_text;
  for (int i = 0; i < 20; ++i) long_text += "aé😀中";
  // Each round adds four scalars and five UTF-16 units, the emoji needing two. At 200 bytes the
  // text also reaches the word-at-a-time loop.
  EXPECT_EQ(count_unicode_chars(long_text), 80u);
  EXPECT_EQ(count_utf16_len(long_text), 100u);
  EXPECT_EQ(count_utf16_len("\xF0\x9F"), 2u);  // a cut last sequence ends the walk
}

TEST(StringSliceDeathTest, BrokenInvariantsStop) {
  StrArena arena;
  arena.alloc("abcdef");
  StringSlice a(arena.slice(0, 2));
  StringSlice gap(arena.slice(3, 5));
  // The ranges 0..2 and 3..5 leave byte 2 between them.
  EXPECT_DEATH(a.merge_right(gap), "do not touch");
  EXPECT_DEATH(StringSlice::from_str("\xFF"), "UTF-8");
  // é is a single scalar, so the second step already starts at the end.
  EXPECT_DEATH(StringSlice::from_str("é").split(2), "beyond");
  EXPECT_DEATH(count_unicode_chars("\xC3"), "UTF-8");
}

}  // namespace
}  // namespace vesk_internal
