/*
 * Checks that update_text turns one text into another through the TextEdits interface, and that
 * its edits are the expected ones. Two in-memory texts stand in for a real document: one logs the
 * edits so that exact scripts can be compared, the other only counts the characters touched so
 * that random scripts can be measured against a longest common subsequence. Further tests drive
 * DiffHook directly and cover failing edits, an expired time limit, invalid UTF-8 and the common
 * suffix helper.
 */
#include "vesk-internal/text_diff/text_diff.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk_internal::text_diff {
namespace {

// A text held as characters that logs every edit the hook makes, in the
// form "insert dog at 4" / "delete 3 at 7".
class LoggedText : public TextEdits {
 public:
  explicit LoggedText(std::string_view text) : chars_(to_chars(text)) {}

  VeskResult<void> insert_unicode(std::size_t pos, std::string_view text) override {
    // A position equal to the size is allowed and appends. The check comes before any change, so a
    // refused insert leaves both the characters and the log as they were.
    if (pos > chars_.size()) return std::unexpected(VeskError::OutOfBound(pos, chars_.size(), "test"));
    const auto add = to_chars(text);
    chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
    log_.push_back("insert " + std::string(text) + " at " + std::to_string(pos));
    return {};
  }
  VeskResult<void> delete_unicode(std::size_t pos, std::size_t len) override {
    if (pos + len > chars_.size()) return std::unexpected(VeskError::OutOfBound(pos + len, chars_.size(), "test"));
    const auto at = chars_.begin() + static_cast<std::ptrdiff_t>(pos);
    chars_.erase(at, at + static_cast<std::ptrdiff_t>(len));
    log_.push_back("delete " + std::to_string(len) + " at " + std::to_string(pos));
    return {};
  }

  std::string text() const { return to_utf8(chars_); }
  std::string log() const {
    std::string out;
    // The separator goes in only once something has been written, so an empty log gives an empty
    // string, which is what the "same" case compares with.
    for (const auto& l : log_) out += (out.empty() ? "" : "; ") + l;
    return out;
  }
  std::size_t calls() const { return log_.size(); }

 private:
  std::vector<std::uint32_t> chars_;
  std::vector<std::string> log_;
};

// Applies the update to a fresh LoggedText, checks the resulting text and returns the log for the
// caller to compare. The r->debug() message is evaluated only when the expectation fails, so an
// empty r is not dereferenced.
std::string run(std::string_view from, std::string_view to, bool refine, LoggedText* out = nullptr) {
  LoggedText text(from);
  const auto r = update_text(text, from, to, {std::nullopt, refine});
  EXPECT_FALSE(r.has_value()) << r->debug();
  EXPECT_EQ(text.text(), to) << from << " -> " << to;
  if (out != nullptr) *out = text;
  return text.log();
}

TEST(TextDiff, ScriptsOfKnownPairs) {
  struct Case {
    const char* from;
    const char* to;
    const char* refined;
    const char* plain;
  };
  // Positions refer to the text as already edited, not to the old text. For abc to xbz without
  // refinement: insert x at 0 gives xabc, delete 1 at 1 gives xbc, insert z at 2 gives xbzc,
  // delete 1 at 3 gives xbz. The refined form trades such scattered edits for one larger
  // replacement, even if it rewrites the unchanged b.
  const Case cases[] = {
      {"the cat sat", "the dog sat", "delete 3 at 4; insert dog at 4", "insert dog at 4; delete 3 at 7"},
      {"abc", "xbz", "delete 3 at 0; insert xbz at 0",
       "insert x at 0; delete 1 at 1; insert z at 2; delete 1 at 3"},
      {"kitten", "knitting", "insert n at 1; insert ing at 5; delete 2 at 8",
       "insert n at 1; insert i at 5; delete 1 at 6; insert g at 7"},
      {"walking", "talking", "delete 1 at 0; insert t at 0", "insert t at 0; delete 1 at 1"},
      {"abcdef", "azcdxf", "delete 4 at 1; insert zcdx at 1",
       "insert z at 1; delete 1 at 2; insert x at 4; delete 1 at 5"},
      {"hello world", "hello brave new world", "insert brave new  at 6", "insert brave new  at 6"},
      {"same", "same", "", ""},
      {"", "new text", "insert new text at 0", "insert new text at 0"},
      {"old text", "", "delete 8 at 0", "delete 8 at 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.from, c.to, true), c.refined) << c.from << " -> " << c.to;
    EXPECT_EQ(run(c.from, c.to, false), c.plain) << c.from << " -> " << c.to;
  }
}

TEST(TextDiff, CharactersOutsideTheBasicPlaneCountOnce) {
  // The emoji takes four UTF-8 bytes but one position, so b sits at 2.
  EXPECT_EQ(run("a😀b", "a😀c", true), "delete 1 at 2; insert c at 2");
  EXPECT_EQ(run("😀😀x", "😀y😀x", false), "insert y at 1");
}

// Length of the longest common subsequence, kept in a single row: before the inner loop reaches j,
// row[j] still holds the value for the previous character of a.
std::size_t lcs(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs it as its diagonal.
      const std::size_t up = row[j];
      row[j] = a[i - 1] == b[j - 1] ? diag + 1 : std::max(row[j], row[j - 1]);
      diag = up;
    }
  }
  return row[b.size()];
}

// Characters an edit script touches: inserted plus deleted.
class CountingText : public TextEdits {
 public:
  explicit CountingText(std::string_view s) : chars_(to_chars(s)) {}
  VeskResult<void> insert_unicode(std::size_t pos, std::string_view text) override {
    const auto add = to_chars(text);
    chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
    touched += add.size();
    return {};
  }
  VeskResult<void> delete_unicode(std::size_t pos, std::size_t len) override {
    const auto at = chars_.begin() + static_cast<std::ptrdiff_t>(pos);
    chars_.erase(at, at + static_cast<std::ptrdiff_t>(len));
    touched += len;
    return {};
  }
  std::vector<std::uint32_t> chars_;
  std::size_t touched = 0;
};

// Random pairs over a small alphabet (with a character beyond the basic
// plane): the script always turns one text into the other, and without
// refinement it touches the fewest characters possible.
TEST(TextDiff, RandomPairsTurnOneTextIntoTheOther) {
  // A fixed seed makes each run produce the same pairs, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "b", "c", " ", "é", "😀"};
  for (int round = 0; round < 400; ++round) {
    auto make = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    const std::string a = make(rng() % 60);
    std::string b = a;
    // Mostly a's edited form, sometimes unrelated text.
    if (round % 5 == 0) {
      b = make(rng() % 60);
    } else {
      for (int e = static_cast<int>(rng() % 6); e > 0; --e) {
        auto chars = to_chars(b);
        const std::size_t at = chars.empty() ? 0 : rng() % chars.size();
        if (rng() % 2 == 0 && !chars.empty()) {
          // Removes one to four characters; the min stops the range at the end of the text. An
          // empty text takes the insert branch at position 0 instead.
          chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at),
                      chars.begin() + static_cast<std::ptrdiff_t>(std::min(chars.size(), at + 1 + rng() % 4)));
        } else {
          const auto add = to_chars(make(1 + rng() % 5));
          chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
        }
        b = to_utf8(chars);
      }
    }
    for (const bool refine : {true, false}) {
      CountingText text(a);
      const auto r = update_text(text, a, b, {std::nullopt, refine});
      ASSERT_FALSE(r.has_value());
      ASSERT_EQ(to_utf8(text.chars_), b) << a << " -> " << b << " refine " << refine;
      const auto ca = to_chars(a);
      const auto cb = to_chars(b);
      if (!refine) {
        // The minimum deletes each character of a outside the common subsequence and inserts each
        // one of b outside it. For abc and xbz the subsequence is b, so the count is 3 + 3 - 2 =
        // 4.
        EXPECT_EQ(text.touched, ca.size() + cb.size() - 2 * lcs(ca, cb)) << a << " -> " << b;
      }
    }
  }
}

// A delete then an insert at the same old index: the insert lands where the
// deleted text was.
TEST(TextDiff, InsertAfterDeleteAtOneIndexLandsInPlace) {
  LoggedText text("abcdef");
  const auto target = to_chars("abXYef");
  DiffHook hook(text, target);
  hook.delete_(2, 2);
  // Old index 4 lies just past the deleted characters 2 and 3. With two characters gone the edit
  // has to move back to 2, and the text inserted is the target's characters 2 and 3, XY.
  hook.insert(4, 2, 2);
  EXPECT_EQ(text.text(), "abXYef");
  EXPECT_EQ(text.log(), "delete 2 at 2; insert XY at 2");
}

// The first failing edit is what the update reports; the differ goes on
// moving the cursor without editing.
TEST(TextDiff, FirstEditErrorIsReported) {
  class Refusing : public LoggedText {
   public:
    using LoggedText::LoggedText;
    // Counts the attempt and neither edits nor logs. Deletes are inherited and would still be
    // logged, so an empty log proves that none followed the refused insert.
    VeskResult<void> insert_unicode(std::size_t, std::string_view) override {
      ++inserts;
      return std::unexpected(VeskError::ArgErr("no inserts"));
    }
    int inserts = 0;
  };
  Refusing text("abcdef");
  // The unrefined script for this pair starts with an insert, so the first edit already fails,
  // with a delete, an insert and a delete still to come.
  const auto r = update_text(text, "abcdef", "azcdxf", {std::nullopt, false});
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->vesk(), nullptr);
  EXPECT_EQ(r->vesk()->text(), "no inserts");
  EXPECT_EQ(text.inserts, 1);
  EXPECT_EQ(text.log(), "");
}

TEST(TextDiff, ZeroTimeLimit) {
  // Inputs that never reach the middle-snake search cannot time out.
  const TextUpdateOptions zero{0.0, true};
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"same", "same"}, {"", "abc"}, {"abc", ""}, {"the cat sat", "the dog sat"}}) {
    LoggedText text(from);
    EXPECT_FALSE(update_text(text, from, to, zero).has_value()) << from;
    EXPECT_EQ(text.text(), to);
  }
  // Long unrelated texts: the search stops at a later millisecond.
  std::mt19937 rng(3);
  std::string a;
  std::string b;
  // Two random texts over four letters share no long runs, which forces the differ into its
  // search.
  for (int i = 0; i < 40000; ++i) {
    a += static_cast<char>('a' + rng() % 4);
    b += static_cast<char>('a' + rng() % 4);
  }
  CountingText text(a);
  const auto r = update_text(text, a, b, {0.0, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_timeout());
  EXPECT_EQ(r->debug(), "Timeout");
}

TEST(TextDiff, InvalidNewTextIsRefused) {
  LoggedText text("abc");
  // The byte 0xff cannot occur in valid UTF-8. The call count of zero shows that the new text is
  // refused before any edit is made.
  const auto r = update_text(text, "abc", "a\xff", {});
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->vesk(), nullptr);
  EXPECT_TRUE(r->vesk()->is(VeskError::Kind::ArgErr));
  EXPECT_EQ(text.calls(), 0u);
}

TEST(TextDiff, CommonSuffixLen) {
  // The last ten characters agree and the next pair, x and y, differs, so the count has to stop at
  // 10 although b has one more character.
  const auto a = to_chars("xxabcdefghij");
  const auto b = to_chars("yabcdefghij");
  EXPECT_EQ(common_suffix_len(a, b), 10u);
  EXPECT_EQ(common_suffix_len(a, {}), 0u);
  EXPECT_EQ(common_suffix_len(a, a), a.size());
}

}  // namespace
}  // namespace vesk_internal::text_diff
