/*
 * Pins the byte format of the run-length codecs with hand-worked streams, then checks their
 * limits, their errors and random round trips. The small encode helpers feed whole columns through
 * one encoder, and the results go to the eager, counted and lazy readers, which must agree on good
 * input but differ on a malformed header. The decoders only view their bytes, so a stream is kept
 * in a named variable wherever a reader or a returned rest outlives the statement. The last test
 * covers the texts of the error type itself.
 */
#include "strevel/rle.h"

#include <random>

#include <gtest/gtest.h>

namespace strevel {
namespace {

Bytes encode_u64(const std::vector<std::uint64_t>& values) {
  AnyRleEncoder<std::uint64_t> enc;
  for (auto v : values) enc.append_value(v);
  return std::move(enc).finish();
}

Bytes encode_delta(const std::vector<std::int64_t>& values) {
  DeltaRleEncoder enc;
  for (auto v : values) enc.append(v);
  return std::move(enc).finish();
}

Bytes encode_bool(const std::vector<bool>& values) {
  BoolRleEncoder enc;
  for (bool v : values) enc.append(v);
  return std::move(enc).finish();
}

// Drains the lazy iterator. The loop tests whether the optional holds a value, not the boolean in
// it, so a decoded false does not end it.
std::vector<bool> iter_bools(ByteView stream) {
  BoolRleIter it(stream);
  std::vector<bool> out;
  while (auto v = it.next().value()) out.push_back(*v);
  return out;
}

TEST(AnyRle, WorkedExamples) {
  struct Case {
    std::vector<std::uint64_t> values;
    Bytes stream;
  };
  // In the first case 06 is the count +3 followed by the value 5, and 03 is the count -2 followed
  // by the literals 7 and 8. In {1, 2, 2} the encoder holds the first 2 back as pending, so when
  // the second arrives it can flush only the 1 as a literal and start a run with both 2s. The
  // value 300 shows an element that takes two varint bytes.
  const Case cases[] = {
      {{5, 5, 5, 7, 8}, {0x06, 0x05, 0x03, 0x07, 0x08}},
      {{5}, {0x01, 0x05}},
      {{1, 2, 2}, {0x01, 0x01, 0x04, 0x02}},
      {{1, 1, 2, 2}, {0x04, 0x01, 0x04, 0x02}},
      {{300, 300}, {0x04, 0xAC, 0x02}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_u64(c.values), c.stream);
    EXPECT_EQ(AnyRleDecoder<std::uint64_t>(c.stream).decode().value(), c.values);
    AnyRleIter<std::uint64_t> it(c.stream);
    std::vector<std::uint64_t> lazy;
    while (auto v = it.try_next().value()) lazy.push_back(*v);
    EXPECT_EQ(lazy, c.values);
  }
}

TEST(DeltaRle, WorkedExamples) {
  // The first delta is taken against 0, so 10 becomes a literal group of one (01, then 14 for
  // zig-zagged 10). The three steps of +1 become a run: 06 for the count 3, 02 for the delta 1.
  const Bytes stream{0x01, 0x14, 0x06, 0x02};
  EXPECT_EQ(encode_delta({10, 11, 12, 13}), stream);
  EXPECT_EQ(DeltaRleDecoder<std::int64_t>(stream).decode().value(), (std::vector<std::int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(encode_delta({}), Bytes{});
  EXPECT_TRUE(DeltaRleDecoder<std::uint32_t>(Bytes{}).decode().value().empty());
}

TEST(BoolRle, WorkedExamples) {
  EXPECT_EQ(encode_bool({false, false, true, true, true, false}), (Bytes{0x02, 0x03, 0x01}));
  // The leading zero is the empty run of false that every stream starting with true needs.
  EXPECT_EQ(encode_bool({true}), (Bytes{0x00, 0x01}));
  EXPECT_EQ(encode_bool({}), Bytes{});
  EXPECT_EQ(iter_bools(Bytes{0x02, 0x03, 0x01}), (std::vector<bool>{false, false, true, true, true, false}));
  EXPECT_EQ(iter_bools(Bytes{0x00, 0x01}), (std::vector<bool>{true}));
  // Empty runs switch the value twice.
  EXPECT_EQ(iter_bools(Bytes{0x00, 0x00, 0x02}), (std::vector<bool>{false, false}));
  EXPECT_TRUE(iter_bools(Bytes{}).empty());
}

// A zig-zagged group header for a signed count.
Bytes header(std::int64_t count) {
  Bytes out;
  support::record::Writer(out).i64(count);
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AnyRle, GroupLimits) {
  // A run of 10^9 equal values is accepted; the counted decoder takes three.
  auto big = cat(header(1'000'000'000), {0x07});
  // The first value is read with its header and the other two come from the run in bulk. The run's
  // single value byte is consumed by then, so the rest is empty although most repeats were not
  // handed out.
  auto [three, rest] = AnyRleDecoder<std::uint64_t>(big).take_n_finalize(3).value();
  EXPECT_EQ(three, (std::vector<std::uint64_t>{7, 7, 7}));
  EXPECT_TRUE(rest.empty());

  // Eagerly, such a run would claim gigabytes from five bytes: refused.
  auto eager = AnyRleDecoder<std::uint64_t>(big).decode();
  ASSERT_FALSE(eager);
  EXPECT_EQ(eager.error().text(), "decoded column is longer than 16777216 values");
  // Read as a delta, 07 is -4. The remaining repeats are compared with the room left before the
  // summing loop, so the refusal does not cost millions of additions.
  EXPECT_FALSE(DeltaRleDecoder<std::int64_t>(big).decode());
  Bytes many_bools;
  // One more than the limit, yet far below kMaxRleCount, so it is the limit on decoded values that
  // refuses it and not the check on the run length.
  support::record::Writer(many_bools).u64(kMaxDecodedValues + 1);
  EXPECT_FALSE(BoolRleIter(many_bools).collect());

  // One past the limit on either side: the sign selects run or literal group, and both share the
  // same bound.
  for (std::int64_t c : {1'000'000'001LL, -1'000'000'001LL}) {
    auto e = AnyRleDecoder<std::uint64_t>(cat(header(c), {0x07})).decode().error();
    EXPECT_EQ(e.kind(), ColumnarError::Kind::RleDecodeError);
    EXPECT_EQ(e.text(), fmt::format("decode Rle count is too large : {}", c));
  }
  auto zero = AnyRleDecoder<std::uint64_t>(Bytes{0x00}).decode().error();
  EXPECT_EQ(zero, ColumnarError::RleDecode("Invalid count"));
  EXPECT_EQ(zero.message(), "`Invalid count` during rle decoding");
  EXPECT_EQ(zero.debug(), "RleDecodeError(\"Invalid count\")");

  Bytes len;
  // Boolean lengths are plain unsigned varints without zig-zag, hence u64 here where the group
  // headers use i64.
  support::record::Writer(len).u64(1'000'000'001);
  auto bool_big = BoolRleIter(len).next();
  ASSERT_FALSE(bool_big);
  EXPECT_EQ(bool_big.error().text(), "decode Rle count is too large : 1000000001");
}

TEST(AnyRle, CountedDecoding) {
  using Dec = AnyRleDecoder<std::uint64_t>;
  // The run supplies two values, then the input ends while a third is still wanted. A counted
  // decoder reports that as an error, where decode() would return the two.
  auto short_run = Dec(Bytes{0x04, 0x05}).take_n_finalize(3);
  ASSERT_FALSE(short_run);
  EXPECT_EQ(short_run.error().text(), "The elements of decoder is less than n(3)");

  const Bytes with_tail{0x04, 0x05, 0xAA, 0xBB};
  auto [two, rest] = Dec(with_tail).take_n_finalize(2).value();
  EXPECT_EQ(two, (std::vector<std::uint64_t>{5, 5}));
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{0xAA, 0xBB}));

  // Inside a literal group the rest starts after the value that completed n.
  const Bytes literal{0x05, 0x01, 0x02, 0x03, 0x09};
  // 05 is the count -3, so one literal of the group is still unread. It stays at the front of the
  // rest without a header of its own.
  auto [one_two, after] = Dec(literal).take_n_finalize(2).value();
  EXPECT_EQ(one_two, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(Bytes(after.begin(), after.end()), (Bytes{0x03, 0x09}));

  // With n = 0 not even a header is read, so the whole input comes back.
  auto [none, all] = Dec(with_tail).take_n_finalize(0).value();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all.size(), with_tail.size());

  // A huge count from the bytes is refused before anything is reserved.
  EXPECT_FALSE(Dec(with_tail).take_n_finalize(std::size_t{1} << 40));

  // One false, then two trues. Decoding stops as soon as n is reached, so EE is not tried as a
  // further length.
  const Bytes bools{0x01, 0x02, 0xEE};
  auto [b, brest] = BoolRleDecoder(bools).take_n_finalize(3).value();
  EXPECT_EQ(b, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(Bytes(brest.begin(), brest.end()), (Bytes{0xEE}));
  auto short_bools = BoolRleDecoder(Bytes{0x01}).take_n_finalize(2);
  ASSERT_FALSE(short_bools);
  EXPECT_EQ(short_bools.error().text(), "The elements of decoder is less than n(2)");
}

TEST(AnyRle, TruncatedAndMalformedStreams) {
  // A run header with no value, a literal group cut after its header.
  for (const Bytes& b : {Bytes{0x04}, Bytes{0x03}, Bytes{0x05, 0x01}}) {
    auto e = AnyRleDecoder<std::uint64_t>(b).decode();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), ColumnarError::Serialize(SerdeKind::UnexpectedEnd));
  }
  // A value too wide for u32.
  auto wide = AnyRleDecoder<std::uint32_t>(Bytes{0x01, 0xff, 0xff, 0xff, 0xff, 0x1f}).decode();
  EXPECT_EQ(wide.error(), ColumnarError::Serialize(SerdeKind::BadVarint));

  // A malformed header ends an eager decode but is an error for the lazy
  // iterators.
  const Bytes bad_header{0x02, 0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(AnyRleDecoder<std::uint64_t>(bad_header).decode().value(), (std::vector<std::uint64_t>{5}));
  AnyRleIter<std::uint64_t> it(bad_header);
  EXPECT_EQ(it.try_next().value(), 5u);
  EXPECT_EQ(it.try_next().error(), ColumnarError::Serialize(SerdeKind::BadVarint));
  // One false, then a length whose continuation bit promises a byte that is not there. Bytes
  // remain when the header is tried, so it counts as malformed and not as the end.
  const Bytes bad_length{0x01, 0x80};
  BoolRleIter bit(bad_length);
  EXPECT_EQ(bit.next().value(), false);
  EXPECT_EQ(bit.next().error(), ColumnarError::Serialize(SerdeKind::BadVarint));
  // The counted decoder does not pass on why the header failed, so the same bytes are reported as
  // too few values.
  EXPECT_EQ(BoolRleDecoder(Bytes{0x01, 0x80}).take_n_finalize(2).error().text(),
            "The elements of decoder is less than n(2)");
}

TEST(DeltaRle, SumsOutsideTheResultTypeFail) {
  // A literal group with the single delta -1, which makes the sum negative and so outside any
  // unsigned type.
  auto e = DeltaRleDecoder<std::uint64_t>(Bytes{0x01, 0x01}).decode();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), ColumnarError::RleDecode("-1 cannot be safely converted from i128"));
  // 2^31 is the first value above the int32 maximum.
  auto i32 = DeltaRleDecoder<std::int32_t>(encode_delta({std::int64_t{1} << 31})).decode();
  EXPECT_EQ(i32.error().text(), "2147483648 cannot be safely converted from i128");
  // Extremes of the input types survive the 128-bit deltas.
  const std::vector<std::int64_t> extremes{INT64_MIN, INT64_MAX, INT64_MIN, 0};
  EXPECT_EQ(DeltaRleDecoder<std::int64_t>(encode_delta(extremes)).decode().value(), extremes);
  DeltaRleEncoder enc;
  enc.append(static_cast<i128>(UINT64_MAX));
  enc.append(0);
  EXPECT_EQ(DeltaRleDecoder<std::uint64_t>(std::move(enc).finish()).decode().value(),
            (std::vector<std::uint64_t>{UINT64_MAX, 0}));
}

TEST(Rle, RandomSequencesRoundTrip) {
  // A fixed seed gives the same columns on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20130);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint64_t> u;
    std::vector<std::int64_t> s;
    std::vector<bool> b;
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      // Short alphabets make runs, wide ones literal groups.
      const auto alphabet = (round % 3 == 0) ? 2u : (round % 3 == 1) ? 5u : 1000000u;
      u.push_back(rng() % alphabet);
      // The -3 brings in negative values, and odd rounds shift the whole column far below zero so
      // that its first delta is very large.
      s.push_back(static_cast<std::int64_t>(rng() % alphabet) - 3 + (round % 2 ? INT64_MIN / 2 : 0));
      // True about once per alphabet size, so the widest alphabet gives long runs of false.
      b.push_back(rng() % alphabet == 0);
    }
    auto us = encode_u64(u);
    EXPECT_EQ(AnyRleDecoder<std::uint64_t>(us).decode().value(), u);
    const auto tailed = cat(us, {0xEE});
    // The count is what keeps the extra byte out: decoding to the end would try EE as another
    // group header.
    auto [taken, rest] = AnyRleDecoder<std::uint64_t>(tailed).take_n_finalize(u.size()).value();
    EXPECT_EQ(taken, u);
    if (!u.empty()) {
      EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes{0xEE});
    }
    EXPECT_EQ(DeltaRleDecoder<std::int64_t>(encode_delta(s)).decode().value(), s);
    // Named because the lazy iterator reads from these bytes in later statements.
    auto enc = encode_delta(s);
    DeltaRleIter<std::int64_t> lazy2(enc);
    std::vector<std::int64_t> ls;
    while (auto v = lazy2.try_next().value()) ls.push_back(*v);
    EXPECT_EQ(ls, s);
    auto bs = encode_bool(b);
    EXPECT_EQ(iter_bools(bs), b);
    EXPECT_EQ(BoolRleDecoder(bs).take_n_finalize(b.size()).value().first, b);
  }
}

TEST(ColumnarError, MessagesAndDebugForms) {
  struct Case {
    ColumnarError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {ColumnarError::Serialize(SerdeKind::UnexpectedEnd), "record encoding error: unexpected end of input",
       "SerializeError(UnexpectedEnd)"},
      {ColumnarError::Serialize(SerdeKind::BadVarint), "record encoding error: malformed varint",
       "SerializeError(BadVarint)"},
      {ColumnarError::ColumnarEncode("x"), "`x` during columnar encoding", "ColumnarEncodeError(\"x\")"},
      {ColumnarError::ColumnarDecode("y"), "`y` during columnar decoding", "ColumnarDecodeError(\"y\")"},
      {ColumnarError::RleEncode("delta overflow 64 bits"), "`delta overflow 64 bits` during rle encoding",
       "RleEncodeError(\"delta overflow 64 bits\")"},
      {ColumnarError::InvalidStrategy(7), "invalid strategy code `7`", "InvalidStrategy(7)"},
      {ColumnarError::Overflow(), "overflow error", "OverflowError"},
      {ColumnarError::Unknown(), "unknown data store error", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Converting to the general error type must keep the text unchanged, while to_vesk below wraps
    // it in a message of its own.
    EXPECT_EQ(c.error.to_error().to_string(), c.message);
  }
  EXPECT_EQ(ColumnarError::RleDecode("Invalid count").to_vesk().message(),
            "Decode error: (Failed to decode Columnar: `Invalid count` during rle decoding)");
}

}  // namespace
}  // namespace strevel
