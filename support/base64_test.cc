/*
 * Checks the encoder and decoder against fixed pairs in both directions, then checks that
 * malformed texts fail with the exact kind and position. The table loops put the text in their
 * failure messages where a refusal is expected. No state is shared between the tests.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

namespace support {
namespace {

// Folds a failure into the returned string, so a mismatch prints the decoding error.
std::string decoded_text(std::string_view text) {
  auto r = base64_decode(text);
  return r ? std::string(as_text(*r)) : "error: " + r.error().to_string();
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), coded);
    EXPECT_EQ(decoded_text(coded), plain);
  }
  // These bytes produce the symbols 62 and 63: 00 ff fe splits into 0, 15, 63, 62, which is
  // "AP/+".
  const Bytes all = {0x00, 0xff, 0xfe, 0x3e, 0x3f, 0xfb};
  EXPECT_EQ(base64_encode(all), "AP/+Pj/7");
  EXPECT_EQ(base64_decode("AP/+Pj/7").value(), all);
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  // In "Zg=a" the text does not end in '=', so nothing counts as padding and the '=' at 2 fails
  // the lookup.
  const std::pair<std::string_view, DecodeError> cases[] = {
      {"Zg", {DecodeError::Kind::Length, 2}},         // padding left out
      {"Zm9vY", {DecodeError::Kind::Length, 5}},
      {"Zg=a", {DecodeError::Kind::Symbol, 2}},       // padding inside
      {"Zg==Zm8=", {DecodeError::Kind::Symbol, 2}},   // padding before the end
      {"Zh==", {DecodeError::Kind::Symbol, 1}},       // non-zero unused bits
      {"Zm9=", {DecodeError::Kind::Symbol, 2}},
      {"Zm-v", {DecodeError::Kind::Symbol, 2}},       // URL-safe alphabet
      {"Zm9v\n", {DecodeError::Kind::Length, 5}},
      {"Zm 9", {DecodeError::Kind::Symbol, 2}},
      {"====", {DecodeError::Kind::Symbol, 0}},
  };
  for (const auto& [text, error] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace support
