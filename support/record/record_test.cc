/*
 * Checks the encoding from both sides: fixed values are written and compared with exact byte
 * vectors, then read back, so a change made alike to writer and reader still shows. Hand-built
 * inputs cover what a writer doesn't produce, such as padded varints, oversized lengths and bad
 * tags, and expect a particular error for each. A last test feeds random bytes and looks only at
 * how far the reader's position moves. A Reader borrows its input, so the byte vector has to live
 * as long as the reads and the spans taken from them.
 */
#include "support/record/record.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace support::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Record, VarintBytes) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // The values sit where the length changes: 127 is the last to fit seven bits, 128 and 16384 the
  // first to need two and three bytes. 300 is 2 * 128 + 44, so the low group 44 (0x2c) goes first
  // with the continuation bit, 0xac, then 0x02.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {std::numeric_limits<std::uint64_t>::max(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    Writer(out).u64(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // varint_size must agree with what the writer really appends, at these same boundaries.
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    Reader r(c.bytes);
    EXPECT_EQ(r.u64().value(), c.value);
    EXPECT_TRUE(r.finish());
  }
}

TEST(Record, SignedValuesZigZag) {
  struct Case {
    std::int64_t value;
    Bytes bytes;
  };
  // Zig-zag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small magnitudes stay short whatever their sign.
  // One byte reaches from -64 (127) to 63 (126); 64 becomes 128 and takes two.
  const Case cases[] = {{0, {0x00}}, {-1, {0x01}}, {1, {0x02}}, {-64, {0x7f}}, {64, {0x80, 0x01}}};
  for (const auto& c : cases) {
    Bytes out;
    Writer(out).i64(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(Reader(out).i64().value(), c.value);
  }
  // The extremes map to the top of the unsigned range: the minimum to 2^64 - 1, the maximum to
  // 2^64 - 2.
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    Bytes out;
    Writer(out).i64(v);
    EXPECT_EQ(Reader(out).i64().value(), v);
  }
  Bytes out;
  Writer w(out);
  // The narrow minimums fill their unsigned width exactly: -32768 becomes 65535 and the i32
  // minimum 0xffffffff. A limit set one bit too low in the reader would refuse them.
  w.i16(std::numeric_limits<std::int16_t>::min());
  w.i32(std::numeric_limits<std::int32_t>::min());
  Reader r(out);
  EXPECT_EQ(r.i16().value(), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(r.i32().value(), std::numeric_limits<std::int32_t>::min());
}

TEST(Record, VarintLimitsPerType) {
  // The largest value each width holds, then one past it.
  EXPECT_EQ(Reader(Bytes{0xff, 0xff, 0x03}).u16().value(), 0xffff);
  // Two bytes carry 14 bits, leaving two for the third, so 0x03 is its largest value and 0x04
  // would set bit 16. The temporary vector lives to the end of the full expression, which keeps
  // the borrowed input valid.
  EXPECT_TRUE(Reader(Bytes{0xff, 0xff, 0x04}).u16().error().is(RecordError::VarintOverflow));
  EXPECT_EQ(Reader(Bytes{0xff, 0xff, 0xff, 0xff, 0x0f}).u32().value(), 0xffffffffu);
  // Four bytes carry 28 bits and the fifth the last four, so 0x10 would be bit 32. For u64 the
  // tenth byte holds bit 63 alone, and 0x02 is already too much.
  EXPECT_TRUE(Reader(Bytes{0xff, 0xff, 0xff, 0xff, 0x10}).u32().error().is(RecordError::VarintOverflow));
  EXPECT_TRUE(Reader(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})
                  .u64().error().is(RecordError::VarintOverflow));
  // Continuation on the last byte the type allows.
  EXPECT_TRUE(Reader(Bytes{0x80, 0x80, 0x81}).u16().error().is(RecordError::VarintOverflow));
  // Padded forms of small values.
  EXPECT_TRUE(Reader(Bytes{0x80, 0x00}).u64().error().is(RecordError::VarintOverlong));
  // The value 1 spread over three bytes: the final zero group adds nothing, which is what marks a
  // form as overlong.
  EXPECT_TRUE(Reader(Bytes{0x81, 0x80, 0x00}).u32().error().is(RecordError::VarintOverlong));
  // Cut short.
  EXPECT_TRUE(Reader(Bytes{}).u64().error().is(RecordError::UnexpectedEnd));
  // 0x80 promises another byte, so the one-byte shortcut in u64 doesn't apply and the full varint
  // read meets the end.
  EXPECT_TRUE(Reader(Bytes{0x80}).u64().error().is(RecordError::UnexpectedEnd));
}

TEST(Record, WideVarints) {
  // 128 bits take at most 19 bytes; the 19th carries the top two bits.
  Bytes max(18, 0xff);
  max.push_back(0x03);
  Bytes out;
  Writer(out).u128(~u128{0});
  EXPECT_EQ(out, max);
  EXPECT_TRUE(Reader(max).u128().value() == ~u128{0});
  max.back() = 0x04;
  EXPECT_TRUE(Reader(max).u128().error().is(RecordError::VarintOverflow));
  // The first two are the minimum and maximum of i128, built from unsigned values because there is
  // no literal that wide.
  const i128 extremes[] = {static_cast<i128>(u128{1} << 127), static_cast<i128>(~u128{0} >> 1), -1, 0, 5};
  for (i128 v : extremes) {
    out.clear();
    Writer(out).i128(v);
    EXPECT_TRUE(Reader(out).i128().value() == v);
  }
  out.clear();
  // -1 takes one byte even at this width, since zig-zag folds the sign into the lowest bit.
  Writer(out).i128(-1);
  EXPECT_EQ(out, (Bytes{0x01}));
}

// Nothing in the bytes tells one field from the next, so the reads must repeat the writes in type
// and order; a field added on one side alone shifts the ones after it.
TEST(Record, CompoundRecordRoundTrips) {
  Bytes out;
  Writer w(out);
  w.u8(0xfe);
  w.i8(-2);
  w.boolean(true);
  w.str("héllo");
  w.bytes(Bytes{1, 2, 3});
  w.raw(Bytes{9, 9});
  w.option_tag(false);
  w.option_tag(true);
  w.u32(7);
  w.seq_len(2);
  w.u16(1);
  w.u16(500);
  w.variant(2);
  w.f32(1.5f);
  w.f64(-0.25);
  EXPECT_EQ(w.size(), out.size());

  Reader r(out);
  EXPECT_EQ(r.u8().value(), 0xfe);
  EXPECT_EQ(r.i8().value(), -2);
  EXPECT_TRUE(r.boolean().value());
  EXPECT_EQ(r.str().value(), "héllo");
  auto b = r.bytes().value();
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{1, 2, 3}));
  // raw has no length prefix, so the 2 must match what was written.
  auto fixed = r.raw(2).value();
  EXPECT_EQ(Bytes(fixed.begin(), fixed.end()), (Bytes{9, 9}));
  EXPECT_FALSE(r.option_tag().value());
  EXPECT_TRUE(r.option_tag().value());
  EXPECT_EQ(r.u32().value(), 7u);
  EXPECT_EQ(r.seq_len().value(), 2u);
  EXPECT_EQ(r.u16().value(), 1);
  EXPECT_EQ(r.u16().value(), 500);
  // The argument is a count, not the highest index: 2 is the last index accepted for 3.
  EXPECT_EQ(r.variant(3).value(), 2u);
  // 1.5 and -0.25 are exact in binary, so plain equality holds.
  EXPECT_EQ(r.f32().value(), 1.5f);
  EXPECT_EQ(r.f64().value(), -0.25);
  EXPECT_TRUE(r.finish());
}

TEST(Record, FloatsAreLittleEndianIeee) {
  Bytes out;
  Writer(out).f32(1.0f);
  // 1.0f is 0x3f800000, stored lowest byte first. The double 1.0 is 0x3ff0000000000000.
  EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x80, 0x3f}));
  out.clear();
  Writer(out).f64(1.0);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  EXPECT_TRUE(std::isnan(Reader(Bytes{0, 0, 0xc0, 0x7f}).f32().value()));
}

TEST(Record, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    Bytes input;
    RecordError error;
    std::function<Status(Reader&)> read;
  };
  // Drops the value and keeps the error, so reads with different result types fit the one
  // signature in Case.
  auto as_status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Each input fails for one reason. The sequence of 8-byte items declares two, 16 bytes, with 8
  // left; in the UTF-8 case the length is right but 0x28 can't follow 0xc3.
  const std::vector<Case> cases = {
      {"bool 2", {0x02}, RecordError::BadBool, [&](Reader& r) { return as_status(r.boolean()); }},
      {"option 2", {0x02}, RecordError::BadOptionTag, [&](Reader& r) { return as_status(r.option_tag()); }},
      {"variant past count", {0x03}, RecordError::BadVariant, [&](Reader& r) { return as_status(r.variant(3)); }},
      {"bytes longer than input", {0x05, 1, 2}, RecordError::LengthTooLarge,
       [&](Reader& r) { return as_status(r.bytes()); }},
      // A huge declared length must be refused before anything is sized by it.
      {"huge string", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, RecordError::LengthTooLarge,
       [&](Reader& r) { return as_status(r.str()); }},
      {"huge sequence", {0xff, 0xff, 0xff, 0xff, 0x0f, 0, 0}, RecordError::LengthTooLarge,
       [&](Reader& r) { return as_status(r.seq_len()); }},
      {"sequence of 8-byte items", {0x02, 0, 0, 0, 0, 0, 0, 0, 0}, RecordError::LengthTooLarge,
       [&](Reader& r) { return as_status(r.seq_len(8)); }},
      {"invalid UTF-8", {0x02, 0xc3, 0x28}, RecordError::InvalidUtf8, [&](Reader& r) { return as_status(r.str()); }},
      {"truncated f64", {0, 0, 0}, RecordError::UnexpectedEnd, [&](Reader& r) { return as_status(r.f64()); }},
      {"trailing bytes", {0x01, 0x00}, RecordError::TrailingBytes, [&](Reader& r) -> Status {
         QIV_TRY_VOID(r.u8());
         return r.finish();
       }},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto s = c.read(r);
    // Must stop here on success, since the next line reads the error.
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().is(c.error)) << c.what << ": " << s.error().to_string();
  }
  // A sequence that the input can hold is accepted at the boundary.
  EXPECT_EQ(Reader(Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0}).seq_len(8).value(), 1u);
}

TEST(Record, RandomInputNeverBreaksTheReader) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(8);
  for (int round = 0; round < 20000; ++round) {
    Bytes in(rng() % 24);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    Reader r(in);
    // Read a mixed record until something fails; every step must either
    // consume input or fail.
    for (int step = 0; step < 16; ++step) {
      const auto before = r.position();
      bool ok = true;
      switch (rng() % 6) {
        case 0: ok = r.u64().has_value(); break;
        case 1: ok = r.str().has_value(); break;
        case 2: ok = r.bytes().has_value(); break;
        // Reads the count only; the bytes of the elements are left for the next step to read as
        // some other field.
        case 3: ok = r.seq_len(4).has_value(); break;
        case 4: ok = r.variant(5).has_value(); break;
        case 5: ok = r.f64().has_value(); break;
      }
      if (!ok) {
        EXPECT_EQ(r.position() <= in.size(), true);
        break;
      }
      // Even an empty string costs its length byte, so a successful step that doesn't advance is
      // an error. A caller looping until the end relies on this.
      ASSERT_GT(r.position(), before);
      ASSERT_LE(r.position(), in.size());
    }
  }
}

}  // namespace
}  // namespace support::record
