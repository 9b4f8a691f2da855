/*
 * Checks where InternalString keeps its text, when values share a body and when the process-wide
 * set forgets a text. Sharing is tested by comparing the data pointers of as_str(), since equal
 * text alone would not prove one body. The set outlives the single tests, so they use different
 * long texts and ask string_set_contains whether an entry is gone. The sweep test fills the set up
 * to its threshold and therefore relies on no sweep having run before it.
 */
#include "vesk-common/internal_string.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vesk_common {
namespace {

using internal_string::get_or_init_internalized_string;
using internal_string::string_set_contains;
using internal_string::string_set_stats;

TEST(InternalString, FormDependsOnLengthAlone) {
  InternalString empty("");
  EXPECT_TRUE(empty.is_inline());
  EXPECT_EQ(empty.as_str(), "");
  InternalString seven("1234567");
  EXPECT_TRUE(seven.is_inline());
  EXPECT_EQ(seven.as_str(), "1234567");
  // Inline values never enter the set, so a lookup of a 7-byte text finds nothing.
  EXPECT_FALSE(string_set_contains("1234567"));
  InternalString eight("12345678");
  EXPECT_FALSE(eight.is_inline());
  EXPECT_EQ(eight.as_str(), "12345678");
  // Inline text can hold any byte, NUL included.
  InternalString nul(std::string_view("a\0b", 3));
  EXPECT_EQ(nul.as_str(), std::string_view("a\0b", 3));
  // The length is stored beside the bytes, so a text with a NUL inside does not end there and
  // stays different from "a".
  EXPECT_NE(nul, InternalString("a"));
}

TEST(InternalString, EqualTextsShareOneBodyUntilTheLastGoes) {
  const std::string text = "shared-body-text";
  {
    InternalString a(text);
    // The constructor and the explicit function must lead to the same body.
    InternalString b = get_or_init_internalized_string(text);
    EXPECT_EQ(a.as_str().data(), b.as_str().data());
    EXPECT_TRUE(string_set_contains(text));
    InternalString c = a;  // a copy is one more reference
    EXPECT_EQ(c.as_str().data(), a.as_str().data());
    // The move takes over the reference of c and leaves c as the empty inline value, so its
    // destructor has nothing to release.
    InternalString moved = std::move(c);
    EXPECT_EQ(moved, a);
  }
  EXPECT_FALSE(string_set_contains(text));
}

TEST(InternalString, InternedTextsSurviveANewHashSeed) {
  const std::uint64_t seed = fast_hash_seed();
  InternalString before("interned-before-the-seed-changes");
  EXPECT_NE(fast_hash_str("peer text"), fast_hash_str("peer text", seed ^ 1));
  // The set must still find the entry made under the old seed. If its lookups followed this
  // change, `after` could get a second body for the same text.
  set_fast_hash_seed(seed ^ 0x5555);
  EXPECT_NE(fast_hash_str("peer text"), fast_hash_str("peer text", seed));
  InternalString after("interned-before-the-seed-changes");
  EXPECT_EQ(before.as_str().data(), after.as_str().data());
  // The seed is shared by the process, so it is put back for the tests that follow.
  set_fast_hash_seed(seed);
}

TEST(InternalString, ComparesAndOrdersByText) {
  InternalString a("abcdefghij"), b("abcdefghik"), s("abc");
  EXPECT_LT(a, b);
  // An inline and an interned value compare by text as well: "abc" is a prefix of "abcdefghij" and
  // so sorts first.
  EXPECT_LT(s, a);
  EXPECT_NE(s, a);
  EXPECT_EQ(std::hash<InternalString>{}(a), std::hash<InternalString>{}(InternalString("abcdefghij")));
  EXPECT_EQ(fmt::format("[{:>12}]", InternalString("notes")), "[       notes]");
  EXPECT_EQ(fmt::format("{:.3}", InternalString("notes-and-more")), "not");
  EXPECT_EQ(InternalString("notes").debug(), "InternalString(\"notes\")");
  EXPECT_EQ(InternalString("a\"b\\c\n").debug(), "InternalString(\"a\\\"b\\\\c\\n\")");
}

TEST(InternalString, AssignmentReleasesTheOldText) {
  InternalString a("first-long-text");
  a = InternalString("second-long-text");
  EXPECT_FALSE(string_set_contains("first-long-text"));
  a = a;  // self-assignment keeps the text
  EXPECT_EQ(a.as_str(), "second-long-text");
  a = "short";
  EXPECT_FALSE(string_set_contains("second-long-text"));
}

TEST(InternalString, ThreadsInterningOneTextEndWithOneBody) {
  constexpr int kThreads = 8;
  std::vector<InternalString> got(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Threads write to separate elements of a vector that never grows meanwhile, so `got` needs
      // no lock; join comes before the first read.
      threads.emplace_back([&, i] {
        for (int k = 0; k < 200; ++k) {
          InternalString tmp("concurrently-interned");
          InternalString copy = tmp;
        }
        got[i] = InternalString("concurrently-interned");
      });
    }
    for (auto& t : threads) t.join();
  }
  // All eight values are still held here, so they must point to one body.
  for (const auto& s : got) EXPECT_EQ(s.as_str().data(), got[0].as_str().data());
  got.clear();
  // Racing releases may leave the entry to the sweep; a later lookup never
  // sees two bodies, so a new value takes the one that is there or a new one.
  InternalString again("concurrently-interned");
  EXPECT_EQ(again.as_str(), "concurrently-interned");
}

// Runs last in this program's order: it grows the process-wide set to its
// first sweep.
TEST(InternalStringSweep, FirstSweepAtThresholdDoublesIt) {
  auto before = string_set_stats();
  ASSERT_EQ(before.sweep_threshold, 65'536u) << "this case needs a process whose set was never swept";
  std::vector<InternalString> keep;
  keep.reserve(200'000);
  std::size_t i = 0;
  while (string_set_stats().sweep_threshold == before.sweep_threshold) {
    // At 19 bytes these texts are too long for the inline form, so each adds an entry.
    keep.emplace_back(fmt::format("sweep-text-{:08}", i++));
    // Ends the test if no sweep ever comes; the loop has no other bound.
    ASSERT_LT(i, 200'000u);
  }
  auto after = string_set_stats();
  EXPECT_EQ(after.sweep_threshold, 131'072u);
  EXPECT_GE(after.capacity, 65'536u);
  // The sweep kept every live text; it may only have dropped texts that no
  // value held.
  EXPECT_GE(after.len, keep.size());
  // Only the loop added entries, so the total cannot exceed the old count plus the kept texts.
  EXPECT_LE(after.len, before.len + keep.size());
  for (std::size_t k = 0; k < keep.size(); k += 997) EXPECT_TRUE(string_set_contains(keep[k].as_str()));
  keep.clear();
  auto emptied = string_set_stats();
  EXPECT_LE(emptied.len, before.len);
  EXPECT_LT(emptied.capacity, after.capacity);  // shrunk as it emptied
}

}  // namespace
}  // namespace vesk_common
