/*
 * Checks the reading and comparing of level files on small literals: which bytes `parse` refuses
 * and with what text, how versions order, and when two ids count as the same.
 */
#include "levels/file.h"

#include <gtest/gtest.h>

namespace level {
namespace {

TEST(LevelFile, ParsesAndRefusesWithTheReadersText) {
  EXPECT_EQ(parse(R"({"id":"a","version":"1"})").value()["id"], "a");
  const std::string_view bad[] = {"", "{", "{\"id\":}", "[1,2]x", "{\"id\":\"\xff\"}"};
  // Covers empty input, cut-off input, a missing value, trailing text and invalid UTF-8; each must
  // come back as an error and not as an exception.
  for (auto text : bad) {
    auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
  // 100 levels pass the limit of 64, so the depth message replaces the reader's own text; 60
  // levels stay below it.
  EXPECT_EQ(parse(std::string(100, '[') + std::string(100, ']')).error(), "nested more than 64 deep");
  EXPECT_TRUE(parse(std::string(60, '[') + std::string(60, ']')).has_value());
}

TEST(LevelFile, VersionsCompareAsBytesWithPrefixesOlder) {
  struct Case {
    facts::Json a, b;
    bool not_older;
  };
  // "2026.9.1" beats "2026.11.25" at the sixth byte, where '9' sorts after '1'. A missing or
  // non-text version compares as "", which is older than any other text.
  const Case cases[] = {
      {{{"version", "2026.11.26"}}, {{"version", "2026.11.25"}}, true},
      {{{"version", "2026.11.25"}}, {{"version", "2026.11.25"}}, true},
      {{{"version", "2026.11.25"}}, {{"version", "2026.11.26"}}, false},
      {{{"version", "2026.11"}}, {{"version", "2026.11.25"}}, false},   // prefix is older
      {{{"version", "2026.9.1"}}, {{"version", "2026.11.25"}}, true},   // text, not dates
      {{{"version", "\xc3\xa9"}}, {{"version", "z"}}, true},            // bytes compare unsigned
      {{{"version", 2027}}, {{"version", "1"}}, false},                 // not text: ""
      {facts::Json::array(), {{"version", ""}}, true},
      {{{"version", "1"}}, "no object", true},
  };
  for (const auto& c : cases) EXPECT_EQ(not_older(c.a, c.b), c.not_older) << c.a << " vs " << c.b;
}

TEST(LevelFile, SameIdIsJsonEquality) {
  EXPECT_TRUE(same_id({{"id", "os-beside-macos"}}, {{"id", "os-beside-macos"}, {"x", 1}}));
  EXPECT_FALSE(same_id({{"id", "os-beside-macos"}}, {{"id", "os-beside-windows"}}));
  EXPECT_FALSE(same_id({{"id", 1}}, {{"id", "1"}}));
  EXPECT_FALSE(same_id(facts::Json::object(), {{"id", "a"}}));
  EXPECT_FALSE(same_id("a", "a"));
}

}  // namespace
}  // namespace level
