#include "varrow/dns/message.h"

#include <gtest/gtest.h>

namespace varrow::dns {
namespace {

TEST(DnsMessage, TxtAnswersRoundTripWithOneCopyOfARepeatedName) {
  std::string long_text(600, 'x');
  std::vector<TxtRecord> records = {{"_varrow.abc", 30, "relay=https://r.example/?a=b"},
                                    {"_VARROW.abc", 30, "addr=127.0.0.1:5"},
                                    {"other.name", 7, long_text},
                                    {"_varrow.abc", 30, ""}};
  auto encoded = encode_txt_answers(records);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  // Header; "_varrow.abc" in full once (13 bytes), then 2-byte pointers for
  // its repeats; 10 fixed bytes a record; the 600-byte text as 255+255+90.
  EXPECT_EQ(encoded->size(), 12u + (13 + 10 + 29) + (2 + 10 + 17) + (12 + 10 + 603) + (2 + 10 + 1));
  auto decoded = decode_txt_answers(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->size(), 4u);
  EXPECT_EQ((*decoded)[0], records[0]);
  EXPECT_TRUE(same_name((*decoded)[1].name, "_varrow.abc."));
  EXPECT_EQ((*decoded)[1].text, "addr=127.0.0.1:5");
  EXPECT_EQ((*decoded)[2], records[2]);
  EXPECT_EQ((*decoded)[3].text, "");
}

TEST(DnsMessage, EncodingRefusesBadNames) {
  for (const std::string& name : {std::string("a..b"), std::string(64, 'l')}) {
    std::vector<TxtRecord> records = {{name, 1, "t"}};
    EXPECT_FALSE(encode_txt_answers(records)) << name;
  }
  std::vector<TxtRecord> too_long = {{std::string(254, 'a'), 1, "t"}};
  EXPECT_FALSE(encode_txt_answers(too_long));
}

std::vector<std::uint8_t> header(std::uint16_t questions, std::uint16_t answers) {
  return {
      0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers),
      0, 0, 0,    0};
}

TEST(DnsMessage, DecodingSkipsQuestionsAndOtherTypes) {
  auto m = header(1, 2);
  std::vector<std::uint8_t> rest = {1,    'q', 0, 0,  16, 0, 1,  // question "q"
                                    0xC0, 12,  0, 1,  0,  1, 0, 0, 0, 9, 0, 4, 1, 2,   3,
                                    4,  // A record
                                    0xC0, 12,  0, 16, 0,  1, 0, 0, 0, 9, 0, 3, 2, 'h', 'i'};
  m.insert(m.end(), rest.begin(), rest.end());
  auto decoded = decode_txt_answers(m);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0], (TxtRecord{"q", 9, "hi"}));
}

TEST(DnsMessage, DecodingRefusesMalformedMessages) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tail;
  };
  const Case cases[] = {
      {"name past the end", {5, 'a', 'b'}},
      {"pointer to itself", {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"pointer forward", {0xC0, 14, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"label of unknown kind", {0x40, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"record data past the end", {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 9, 1}},
      {"character string past its record", {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'}},
      {"label holding a dot", {3, 'a', '.', 'b', 0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"fixed fields cut short", {0, 0, 16, 0}},
  };
  for (const auto& c : cases) {
    auto m = header(0, 1);
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    EXPECT_FALSE(decode_txt_answers(m)) << c.what;
  }
  EXPECT_FALSE(decode_txt_answers(std::vector<std::uint8_t>(11, 0)));
}

}  // namespace
}  // namespace varrow::dns
