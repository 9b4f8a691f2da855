/*
 * Tests the readers, the rounding and the bounded parser on short literal documents, with absence
 * expected as std::nullopt and an unusable rounding result as a null Json.
 */
#include "facts/record.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace facts {
namespace {

TEST(Record, ReadersTakeEveryNumberKindAndNothingElse) {
  const Json f = Json::parse(R"({"memory_gb": 8, "a": {"b": -2, "c": 1.5, "t": "x", "n": null, "y": true}})");
  EXPECT_EQ(number(f, "memory_gb"), 8.0);
  EXPECT_EQ(number(f, "a.b"), -2.0);
  EXPECT_EQ(number(f, "a.c"), 1.5);
  EXPECT_EQ(number(f, "a.t"), std::nullopt);
  EXPECT_EQ(number(f, "a.n"), std::nullopt);
  // "a.b" holds a number, so the step into "c" meets something that is not an object and ends in
  // absence.
  EXPECT_EQ(number(f, "a.b.c"), std::nullopt);
  EXPECT_EQ(number(f, "missing"), std::nullopt);
  EXPECT_EQ(text(f, "a.t"), "x");
  EXPECT_EQ(text(f, "a.b"), std::nullopt);
  EXPECT_TRUE(is_true(f, "a.y"));
  EXPECT_FALSE(is_true(f, "a.t"));
  EXPECT_EQ(number(Json::array({1}), "x"), std::nullopt);
}

TEST(Record, OneDecimal) {
  EXPECT_EQ(one_decimal(0.25), Json(0.3));
  // Floor-style rounding would give -0.2 here; halves go away from zero on both sides.
  EXPECT_EQ(one_decimal(-0.25), Json(-0.3));
  EXPECT_EQ(one_decimal(17.179869184), Json(17.2));
  EXPECT_EQ(one_decimal(0), Json(0.0));
  EXPECT_TRUE(one_decimal(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(one_decimal(std::nan("")).is_null());
  // The input is finite, but ten times it is beyond the range of a double.
  EXPECT_TRUE(one_decimal(std::numeric_limits<double>::max()).is_null());
}

TEST(Record, ParseRejectsMalformedAndTooDeep) {
  EXPECT_EQ(parse_json(R"({"a": [1, 2]})"), Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(parse_json("  7 "), Json(7));
  for (auto bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} {}", "\"\xff\""}) {
    EXPECT_EQ(parse_json(bad), std::nullopt) << bad;
  }
  // 100000 levels must be refused and 100 accepted; the exact limit between them is left open.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_json(deep), std::nullopt);
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_json(fine));
}

}  // namespace
}  // namespace facts
