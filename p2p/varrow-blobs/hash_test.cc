/*
 * Checks the text, record and database forms of hashes against fixed strings and by round trips,
 * along with ordering and equality. Inputs come from a small deterministic generator, so failures
 * repeat exactly. The error cases pin both the message and the reported position, and the binary
 * cases cover short input and unknown formats.
 */
#include "varrow-blobs/hash.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace varrow_blobs {
namespace {

Hash sample(std::uint8_t seed) {
  Hash::Bytes b;
  // The cast wraps modulo 256: seed 3 starts at 111, and byte 14 is 111 + 154 = 265, stored as 9.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
  return Hash(b);
}

TEST(Hash, TextForms) {
  EXPECT_EQ(Hash::empty().to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const Hash h = sample(3);
  // The width of 80 exceeds the 64 characters of the text, so padding would show if the formatter
  // honoured it.
  EXPECT_EQ(fmt::format("{:>80}", h), h.to_hex());
  EXPECT_EQ(h.debug(), "Hash(" + h.to_hex() + ")");
  EXPECT_EQ(h.debug(true), "Hash(\n    " + h.to_hex() + ",\n)");
  EXPECT_EQ(h.fmt_short().to_string(), h.to_hex().substr(0, 10));

  EXPECT_EQ(Hash::from_str(h.to_hex()), h);
  const std::string b32 = support::base32_encode(h.as_bytes(), support::Base32::Rfc4648Lower);
  ASSERT_EQ(b32.size(), 52u);
  EXPECT_EQ(Hash::from_str(b32), h);
  EXPECT_EQ(Hash::from_str(support::ascii_upper(b32)), h);

  EXPECT_EQ(HashAndFormat::raw(h).to_string(), h.to_hex());
  EXPECT_EQ(HashAndFormat::hash_seq(h).to_string(), "s" + h.to_hex());
  EXPECT_EQ(HashAndFormat::hash_seq(h).debug(), "(" + h.to_hex() + ", HashSeq)");
}

TEST(Hash, ParseErrors) {
  const std::string hex = sample(1).to_hex();
  std::string upper = hex;
  // Digits sort below 'a', so this finds the first hex letter; raising it to upper case breaks the
  // lower-case rule at a known position.
  auto first_letter = std::find_if(upper.begin(), upper.end(), [](char c) { return c >= 'a'; });
  ASSERT_NE(first_letter, upper.end());
  *first_letter = static_cast<char>(*first_letter - 32);
  std::string b32 = support::base32_encode(sample(1).as_bytes(), support::Base32::Rfc4648Lower);
  std::string bad_tail = b32;
  // 52 characters carry 260 bits for a 256-bit hash, so the last 4 bits must be zero. 'b' stands
  // for 1 and sets one of them.
  bad_tail.back() = 'b';
  std::string utf8 = "\xc3\xa9" + hex.substr(2);  // 64 bytes, still read as hex

  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : {
           // Length is judged before content: 51 characters fit no whole number of bytes, while 0
           // and 53 give whole byte counts other than 32.
           Case{"", "Invalid length"},
           Case{upper, "failed to decode invalid symbol at " + std::to_string(first_letter - upper.begin())},
           Case{std::string(51, 'a'), "failed to decode invalid length at 50"},
           Case{std::string(53, 'a'), "Invalid length"},
           Case{bad_tail, "failed to decode non-zero trailing bits at 51"},
           Case{utf8, "failed to decode invalid symbol at 0"},
           Case{"=" + b32.substr(1), "failed to decode invalid symbol at 0"},
       }) {
    auto r = Hash::from_str(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.want) << c.text;
    EXPECT_EQ(r.error().to_error().to_string(), c.want);
  }
  auto e = Hash::from_str("").error().to_error();
  EXPECT_EQ(std::move(e).context("bad hash").to_string(), "bad hash: Invalid length");
}

TEST(Hash, OrderAndEquality) {
  std::vector<Hash> hashes;
  for (std::uint8_t i = 0; i < 20; ++i) hashes.push_back(Hash::of(std::vector<std::uint8_t>{i}));
  std::sort(hashes.begin(), hashes.end());
  // Lower-case hex of fixed width sorts like the bytes themselves, because '0' to '9' come before
  // 'a' to 'f'.
  for (std::size_t i = 1; i < hashes.size(); ++i) EXPECT_LT(hashes[i - 1].to_hex(), hashes[i].to_hex());
  Hash::Bytes b = sample(2).as_bytes();
  // A difference in the last byte alone catches a comparison that ends too soon.
  b[31] ^= 1;
  EXPECT_NE(Hash(b), sample(2));
  EXPECT_EQ(sample(2), sample(2));
}

TEST(HashAndFormat, RecordForm) {
  const auto hf = HashAndFormat::hash_seq(sample(5));
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  hf.encode(w);
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[32], 0x01);
  support::record::Reader r(out);
  EXPECT_EQ(HashAndFormat::decode(r), hf);
  // The two forms agree because the varint of a format below 128 is a single byte.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), hf.to_db_value().begin()));

  struct Case {
    std::vector<std::uint8_t> tail;
    bool ok;
  };
  // The five-byte varint encodes 0x10 << 28 = 2^32. Cut to 32 bits it would become 0 and pass as
  // Raw, so it must be refused as too large.
  for (const Case& c : {Case{{0x00}, true}, Case{{0x02}, false}, Case{{}, false}, Case{{0x80, 0x80, 0x80, 0x80, 0x10}, false}}) {
    const Hash h = sample(5);
    std::vector<std::uint8_t> bytes(h.as_bytes().begin(), h.as_bytes().end());
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    support::record::Reader rr(bytes);
    EXPECT_EQ(HashAndFormat::decode(rr).has_value(), c.ok);
  }
  std::vector<std::uint8_t> short_hash(31);
  support::record::Reader sr(short_hash);
  EXPECT_FALSE(Hash::decode(sr));
}

TEST(HashAndFormat, DatabaseValue) {
  const auto v = HashAndFormat::hash_seq(sample(4)).to_db_value();
  EXPECT_EQ(v[32], 1);
  EXPECT_TRUE(std::equal(v.begin(), v.begin() + 32, sample(4).as_bytes().begin()));
  EXPECT_EQ(HashAndFormat::from_db_value(v), HashAndFormat::hash_seq(sample(4)));
  auto bad = v;
  bad[32] = 2;
  EXPECT_FALSE(HashAndFormat::from_db_value(bad));
  // The 32 bytes are a full hash with the format byte missing.
  EXPECT_FALSE(HashAndFormat::from_db_value(std::span(v).first(32)));
}

}  // namespace
}  // namespace varrow_blobs
