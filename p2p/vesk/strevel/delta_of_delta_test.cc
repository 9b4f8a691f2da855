/*
 * Checks the encoder and the reader against fixed byte streams, at the edges of the code rows and
 * of the 64-bit words, on refused input and on seeded random sequences. Most cases go through the
 * two helpers encode and decode, which carry expectations of their own. Tests that need trailing
 * bytes, a failing read or another value type call the reader directly. Offsets into a stream rely
 * on its layout: option tag, head varint, bits byte, codes.
 */
#include "strevel/delta_of_delta.h"

#include <random>

#include <gtest/gtest.h>

#include "support/record/record.h"

namespace strevel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const std::vector<std::int64_t>& values) {
  DeltaOfDeltaEncoder enc;
  for (auto v : values) EXPECT_TRUE(enc.append(v));
  // finish is callable only on an rvalue, hence the move.
  return std::move(enc).finish();
}

// Expects the stream to use up all of its input, so it does not suit bytes with a tail. A failed
// read is reported and gives an empty vector.
std::vector<std::int64_t> decode(const Bytes& b, std::size_t n) {
  auto r = decode_delta_of_delta<std::int64_t>(b, n);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_TRUE(r->second.empty());
  return r->first;
}

TEST(DeltaOfDelta, WorkedExamples) {
  struct Case {
    std::vector<std::int64_t> values;
    Bytes stream;
  };
  // In the fourth-last to last cases the codes grow longer. For 100, 110, 120, 125 the head is
  // zig-zag 200 (C8 01) and the dods are 10, 0 and -5. Their bits 101001001, 0 and 100111010 make
  // 19, so the bits byte is 3 and the codes are A4 A7 40.
  const Case cases[] = {
      {{}, {0x00, 0x00}},
      {{5}, {0x01, 0x0A, 0x00}},
      {{7, 7}, {0x01, 0x0E, 0x01, 0x00}},
      {{10, 20, 30, 40, 50}, {0x01, 0x14, 0x04, 0xA4, 0x80}},
      {{100, 110, 120, 125}, {0x01, 0xC8, 0x01, 0x03, 0xA4, 0xA7, 0x40}},
      {{0, 1000000}, {0x01, 0x00, 0x02, 0xF7, 0xD0, 0x8F, 0xC0}},
      {{0, 1000000000000}, {0x01, 0x00, 0x05, 0xF8, 0x00, 0x00, 0x07, 0x46, 0xA5, 0x28, 0x80, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.values), c.stream);
    EXPECT_EQ(decode(c.stream, c.values.size()), c.values);
  }
  // The reader hands back what follows the stream.
  const Bytes tailed{0x01, 0x14, 0x04, 0xA4, 0x80, 0xEE, 0xFF};
  auto r = decode_delta_of_delta<std::uint32_t>(tailed, 5).value();
  EXPECT_EQ(r.first, (std::vector<std::uint32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(Bytes(r.second.begin(), r.second.end()), (Bytes{0xEE, 0xFF}));
}

TEST(DeltaOfDelta, RowBoundaries) {
  // {dod, code bits}: the top of each range uses the shorter row, the bottom
  // of the next one the longer row.
  const std::pair<std::int64_t, unsigned> cases[] = {
      {64, 9},       {-63, 9},       {-64, 12},      {256, 12},      {-255, 12},      {-256, 16},
      {2048, 16},    {-2047, 16},    {-2048, 26},    {1048576, 26},  {-1048575, 26},  {-1048576, 69},
      {1048577, 69}, {INT64_MAX, 69}, {INT64_MIN + 1, 69},
  };
  for (auto [dod, bits] : cases) {
    auto b = encode({0, dod});
    // After head 0 the second value is its own dod. Tag, one-byte head and bits byte take three
    // bytes, so a 12-bit code gives a bits byte of 4 and five bytes in all.
    EXPECT_EQ(b[2], (bits - 1) % 8 + 1) << dod;
    EXPECT_EQ(b.size(), 3 + (bits + 7) / 8) << dod;
    EXPECT_EQ(decode(b, 2), (std::vector<std::int64_t>{0, dod}));
  }
}

TEST(DeltaOfDelta, WordBoundaries) {
  // 65 steady values: 64 one-bit codes fill the first word exactly.
  std::vector<std::int64_t> steady(65, 3);
  auto b = encode(steady);
  EXPECT_EQ(b[2], 8);
  EXPECT_EQ(b.size(), 3u + 8u);
  EXPECT_EQ(decode(b, steady.size()), steady);
  // One more starts a new word.
  steady.push_back(3);
  // 65 code bits: eight bytes from the full first word and one byte from the second, with a single
  // bit used.
  b = encode(steady);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(b.size(), 3u + 9u);
  EXPECT_EQ(decode(b, steady.size()), steady);
  // A 69-bit code after 5 used bits crosses into the next word; so does one
  // after 60.
  for (int zeros : {5, 60, 63}) {
    // The first zero is the head and the others cost one bit each, so the first long code starts
    // at bit `zeros`. Starting at 60 or 63 splits its five-bit prefix, starting at 5 splits the
    // payload.
    std::vector<std::int64_t> v(zeros + 1, 0);
    v.push_back(std::int64_t{1} << 50);
    v.push_back(-(std::int64_t{1} << 52));
    EXPECT_EQ(decode(encode(v), v.size()), v) << zeros;
  }
}

TEST(DeltaOfDelta, OverflowsAreRefusedAndLeaveTheEncoderUsable) {
  DeltaOfDeltaEncoder enc;
  ASSERT_TRUE(enc.append(INT64_MIN));
  auto e = enc.append(INT64_MAX);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), ColumnarError::RleEncode("delta overflow 64 bits"));
  // The difference is 5 only if the refused INT64_MAX did not become the previous value.
  ASSERT_TRUE(enc.append(INT64_MIN + 5));
  auto stream = std::move(enc).finish();
  EXPECT_EQ(decode(stream, 2), (std::vector<std::int64_t>{INT64_MIN, INT64_MIN + 5}));

  DeltaOfDeltaEncoder dod;
  ASSERT_TRUE(dod.append(0));
  ASSERT_TRUE(dod.append(INT64_MAX));  // delta MAX
  auto e2 = dod.append(0);             // delta -MAX: dod below the minimum
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().text(), "delta of delta overflow 64 bits");
  // A refused first difference writes no bits: the stream still reads as one value.
  DeltaOfDeltaEncoder only;
  ASSERT_TRUE(only.append(INT64_MAX));
  ASSERT_FALSE(only.append(INT64_MIN));
  EXPECT_EQ(decode(std::move(only).finish(), 1), (std::vector<std::int64_t>{INT64_MAX}));
}

TEST(DeltaOfDelta, ReaderRejectsStreamsThatBreakTheRules) {
  struct Case {
    const char* what;
    Bytes stream;
    std::size_t n;
  };
  // Each stream breaks one rule for its n. Eight bits cannot hold the nine codes of ten values,
  // the cut code has 16 of its 26 bits, and the overlong head spells zero in two bytes.
  const Case cases[] = {
      {"empty input", {}, 0},
      {"no bits byte", {0x00}, 0},
      {"bad option tag", {0x02, 0x00}, 0},
      {"head without bits byte", {0x01, 0x0A}, 1},
      {"head for no values", {0x01, 0x0A, 0x00}, 0},
      {"no head for one value", {0x00, 0x00}, 1},
      {"bits byte above 8", {0x01, 0x0A, 0x09, 0x00}, 2},
      {"bits byte for one value", {0x01, 0x0A, 0x01}, 1},
      {"bits byte disagrees with codes", {0x01, 0x0E, 0x02, 0x00}, 2},
      {"no bit bytes for two values", {0x01, 0x0E, 0x01}, 2},
      {"code cut short", {0x01, 0x00, 0x02, 0xF7, 0xD0}, 2},
      {"too few bits for the count", {0x01, 0x00, 0x08, 0x00}, 10},
      {"overlong head", {0x01, 0x80, 0x00, 0x00}, 1},
  };
  for (const auto& c : cases) {
    auto r = decode_delta_of_delta<std::int64_t>(c.stream, c.n);
    // Stops the test on a success, because the next line reads the error.
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(vesk_common::VeskError::Kind::DecodeDataCorruptionError)) << c.what;
  }
  // Values outside u32, at the head and later.
  EXPECT_FALSE(decode_delta_of_delta<std::uint32_t>(encode({-1}), 1));
  // The head is the largest u32 and passes; the value after it is refused inside the decoding
  // loop.
  EXPECT_FALSE(decode_delta_of_delta<std::uint32_t>(encode({4294967295, 4294967296}), 2));
  EXPECT_TRUE(decode_delta_of_delta<std::uint32_t>(encode({0, 4294967295}), 2));
  // A head of the maximum followed by a step of +1 overflows while reading.
  Bytes overflow = encode({0, 1});
  // The dod 1 is coded as 10 and then 1 + 63 = 64 in 7 bits, nine bits in all.
  ASSERT_EQ(overflow, (Bytes{0x01, 0x00, 0x01, 0xA0, 0x00}));
  Bytes max_head{0x01};
  support::record::Writer(max_head).i64(INT64_MAX);
  // Swaps the tag and one-byte head for a tag and the varint of INT64_MAX, keeping the bits byte
  // and the +1 code.
  overflow.erase(overflow.begin(), overflow.begin() + 2);
  overflow.insert(overflow.begin(), max_head.begin(), max_head.end());
  EXPECT_FALSE(decode_delta_of_delta<std::int64_t>(overflow, 2));
  // Lowering the first varint byte from FE to FC takes 2 off the zig-zag number, which is 1 off
  // the head.
  overflow[1] = 0xFC;  // head MAX - 1: the step now fits
  EXPECT_EQ(decode_delta_of_delta<std::int64_t>(overflow, 2).value().first,
            (std::vector<std::int64_t>{INT64_MAX - 1, INT64_MAX}));
}

TEST(DeltaOfDelta, RandomSequencesRoundTrip) {
  // The fixed seed gives the same sequences on each run, so a failure can be repeated.
  std::mt19937_64 rng(20131);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::int64_t> v;
    std::int64_t x = static_cast<std::int64_t>(rng() % 1000000);
    const int n = static_cast<int>(rng() % 100);
    for (int i = 0; i < n; ++i) {
      const int shift = static_cast<int>(rng() % 40);
      // The step lies between -2^shift / 2 and 2^shift / 2 - 1, or is 0 for shift 0. Varying the
      // shift mixes short and long codes in one stream.
      x += static_cast<std::int64_t>(rng() % (std::uint64_t{1} << shift)) - (std::int64_t{1} << shift) / 2;
      v.push_back(x);
    }
    EXPECT_EQ(decode(encode(v), v.size()), v);
  }
}

}  // namespace
}  // namespace strevel
