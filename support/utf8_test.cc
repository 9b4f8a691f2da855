#include "support/utf8.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_utf8("ab\xC3"));            // cut short
  EXPECT_FALSE(is_utf8("\xFF"));
}

TEST(Utf8, LossyReplacesEachMaximalInvalidRun) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Utf8, ControlsAreRemovedPrintableTextStays) {
  EXPECT_EQ(without_controls("red\x1B[31m\r\n\t\x7F"
                             "end"),
            "red[31mend");
  // U+009B is the one-byte form of the escape sequence introducer.
  EXPECT_EQ(without_controls("a\xC2\x9B"
                             "2Jb"),
            "a2Jb");
  EXPECT_EQ(without_controls("caf\xC3\xA9 \xC2\xA0!"), "caf\xC3\xA9 \xC2\xA0!");
}

TEST(Utf8, CountsCodePoints) {
  EXPECT_EQ(code_points("caf\xC3\xA9"), 4u);
  EXPECT_EQ(code_points(""), 0u);
}

}  // namespace
}  // namespace support
