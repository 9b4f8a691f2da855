/*
 * Pins the varint bytes in both directions. Unsigned cases run through the span reader and the
 * byte-at-a-time assembler, which must agree on value and fault. Written values are checked for
 * length and read back, and signed ones are compared with fixed bytes both ways. Successful reads
 * must also use up the whole span.
 */
#include "support/record/leb128.h"

#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace support::leb128 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The policies differ only on zero groups after the last; both refuse a
// value past its type's width at the byte that reaches it.
TEST(Leb128, UnsignedReadsByPolicyAndWidth) {
  struct Case {
    Bytes bytes;
    Length length;
    unsigned bits;
    std::expected<std::uint64_t, Fault> want;
  };
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  // A type's last byte holds only the bits left over: 16 bits leave 16 - 14 = 2, so 0x03 fits and
  // 0x04 overflows; 32 leave 4, so 0x0f fits and 0x10 does not. The eleven-byte zero overflows at
  // its tenth byte, whose continuation bit is refused even under Length::Any.
  const Case cases[] = {
      {{0x00}, Length::Minimal, 64, 0},
      {{0xac, 0x02}, Length::Minimal, 64, 300},
      {{0x80, 0x00}, Length::Minimal, 64, std::unexpected(Fault::Overlong)},
      {{0x80, 0x00}, Length::Any, 64, 0},
      {{0xff, 0x80, 0x80, 0x00}, Length::Any, 64, 127},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, Length::Any, 64, max64},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, Length::Any, 64, std::unexpected(Fault::Overflow)},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Length::Any, 64,
       std::unexpected(Fault::Overflow)},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, Length::Any, 32, 0xffffffff},
      {{0xff, 0xff, 0xff, 0xff, 0x10}, Length::Any, 32, std::unexpected(Fault::Overflow)},
      {{0xff, 0xff, 0x03}, Length::Minimal, 16, 0xffff},
      {{0xff, 0xff, 0x04}, Length::Minimal, 16, std::unexpected(Fault::Overflow)},
      {{}, Length::Any, 64, std::unexpected(Fault::End)},
      {{0x80, 0x80}, Length::Minimal, 64, std::unexpected(Fault::End)},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> in(c.bytes);
    auto got = read_unsigned<std::uint64_t>(in, c.length, c.bits);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.bytes);
    // A fault leaves the input where it was; a value is consumed whole.
    EXPECT_EQ(in.size(), got ? 0 : c.bytes.size()) << testing::PrintToString(c.bytes);

    // Byte at a time gives the same answer.
    Assembler<std::uint64_t> one(c.length, c.bits);
    // Stays End if the bytes run out before a value ends, since the assembler itself can't report
    // that.
    std::expected<std::uint64_t, Fault> fed = std::unexpected(Fault::End);
    for (std::uint8_t b : c.bytes) {
      auto done = one.push(b);
      if (!done) {
        fed = std::unexpected(done.error());
        break;
      }
      if (*done) {
        fed = one.value();
        break;
      }
    }
    EXPECT_EQ(fed, c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(Leb128, WritesTheMinimalFormAndReadsItBack) {
  // A fixed seed repeats the same values on each run.
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values{0, 1, 127, 128, 16383, 16384, std::numeric_limits<std::uint64_t>::max()};
  // Shifting by 0 to 63 mixes short and long encodings; unshifted values would nearly all take
  // nine or ten bytes.
  for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
  for (std::uint64_t v : values) {
    Bytes out;
    append_unsigned(out, v);
    EXPECT_EQ(out.size(), size_of(v));
    std::span<const std::uint8_t> in(out);
    EXPECT_EQ(read_unsigned<std::uint64_t>(in, Length::Minimal), v);
    EXPECT_TRUE(in.empty());
  }
  // 18 bytes carry 126 bits, so the last two need a nineteenth.
  const u128 wide = ~u128{0};
  Bytes out;
  append_unsigned(out, wide);
  std::span<const std::uint8_t> in(out);
  EXPECT_EQ(out.size(), 19u);
  EXPECT_TRUE(read_unsigned<u128>(in, Length::Minimal) == wide);
}

TEST(Leb128, SignedValuesAreSignExtended) {
  struct Case {
    std::int64_t value;
    Bytes bytes;
  };
  // 64 needs a second byte because its bit 6 would read as a sign in the last group; -64 has that
  // bit set and fits in one.
  const Case cases[] = {
      {0, {0x00}},
      {-1, {0x7f}},
      {63, {0x3f}},
      {64, {0xc0, 0x00}},
      {-64, {0x40}},
      {-65, {0xbf, 0x7f}},
      {std::numeric_limits<std::int64_t>::min(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}},
      {std::numeric_limits<std::int64_t>::max(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes out;
    append_signed(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    std::span<const std::uint8_t> in(c.bytes);
    EXPECT_EQ(read_signed64(in), c.value);
    EXPECT_TRUE(in.empty());
  }
  // A tenth byte holds only bit 63 and its sign extension.
  const Bytes wide{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // 0x01 sets bit 63 without the sign copies above it, so it is neither 0x00 nor 0x7f.
  std::span<const std::uint8_t> in(wide);
  EXPECT_EQ(read_signed64(in), std::unexpected(Fault::Overflow));
  const Bytes cut{0x80, 0x80};
  std::span<const std::uint8_t> short_in(cut);
  EXPECT_EQ(read_signed64(short_in), std::unexpected(Fault::End));
}

}  // namespace
}  // namespace support::leb128
