/*
 * Pins the exact text of both JSON forms: layout, key order, escapes and numbers. The forms share
 * one writer, so most details are checked through `compact` alone, and `number_text` is also
 * called directly.
 */
#include "check/json_out.h"

#include <gtest/gtest.h>

namespace check {
namespace {

using facts::Json;

TEST(JsonOut, CompactAndPrettyForms) {
  const Json v = Json::parse(R"({"preflight": {}, "facts": {"b": [], "a": [1, -2, 8.0, 17.2, true, null]},
                                 "advice": "x"})");
  EXPECT_EQ(compact(v), R"({"advice":"x","facts":{"a":[1,-2,8.0,17.2,true,null],"b":[]},"preflight":{}})");
  EXPECT_EQ(pretty(v),
            "{\n"
            "  \"advice\": \"x\",\n"
            "  \"facts\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      -2,\n"
            "      8.0,\n"
            "      17.2,\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"preflight\": {}\n"
            "}");
}

TEST(JsonOut, KeysInByteOrder) {
  // Upper case sorts before lower case, and "a" before "a_b" before "ab".
  const Json v = Json::parse(R"({"ab": 1, "a_b": 2, "a": 3, "Z": 4, "\u00e9": 5})");
  // The last key starts with byte 0xc3 in UTF-8, so it follows the ASCII keys.
  EXPECT_EQ(compact(v), "{\"Z\":4,\"a\":3,\"a_b\":2,\"ab\":1,\"\u00e9\":5}");
}

TEST(JsonOut, TextEscapes) {
  const Json v = std::string("q\"b\\ n\n t\t r\r \b\f \x01\x1f \x7f caf\u00e9 \u2713");
  // 0x7f stays as it is, since only control characters below 0x20 are escaped; the accented letter
  // and the check mark stay plain UTF-8.
  EXPECT_EQ(compact(v), "\"q\\\"b\\\\ n\\n t\\t r\\r \\b\\f \\u0001\\u001f \x7f caf\u00e9 \u2713\"");
}

TEST(JsonOut, Numbers) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{8.0, "8.0"},       {17.2, "17.2"},  {0.1, "0.1"},     {-0.5, "-0.5"}, {0.0, "0.0"},
               {1e21, "1e21"},     {1e-7, "1e-7"},  {123456789.0, "123456789.0"},
               {0.30000000000000004, "0.30000000000000004"}};
  // For 123456789.0 the plain digits are shorter than the exponent form, so ".0" is added; for
  // 1e21 the exponent form wins.
  for (const auto& c : cases) EXPECT_EQ(number_text(c.v), c.text) << c.v;
  EXPECT_EQ(compact(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  EXPECT_EQ(compact(Json(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(compact(Json(std::nan(""))), "null");
}

}  // namespace
}  // namespace check
