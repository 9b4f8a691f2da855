/*
 * Pins the blob protocol's requests in both directions: a value must serialize to exact bytes,
 * those bytes must decode to an equal value, and malformed bytes must fail with a given message.
 * Small helpers spell out the expected bytes and range sequences by hand, so the encoder is not
 * checked against itself. Other tests cover how a sequence is built, looked up and walked. In
 * memory its offsets are absolute; on the wire each is the distance from the one before. The
 * random tests damage valid encodings from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include "varrow-blobs/protocol/range_spec.h"
#include "varrow-blobs/protocol/request.h"

namespace varrow_blobs::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Hash hash_of(std::uint8_t fill) {
  Hash::Bytes b;
  b.fill(fill);
  return Hash(b);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes raw(const Hash& h) { return Bytes(h.as_bytes().begin(), h.as_bytes().end()); }

// Takes absolute offsets and copies the entries one by one, since the elements of an
// initializer_list are const and cannot be moved out.
ChunkRangesSeq seq(std::initializer_list<ChunkRangesSeq::Entry> entries) {
  ChunkRangesSeq::Entries e;
  for (const auto& x : entries) e.push_back(x);
  return ChunkRangesSeq(std::move(e));
}

// All chunks is the single boundary 0 with no end, encoded 01 00; the empty set has no boundary
// and encodes as 00.
const ChunkRanges kAll = ChunkRanges::all();
const ChunkRanges kNone{};

TEST(Request, ByteVectorsRoundTrip) {
  const Hash a = hash_of(0xaa), b = hash_of(0xbb);
  struct Case {
    const char* name;
    Request req;
    Bytes bytes;
  };
  // Each row is a tag, the hash or hashes, then the ranges. For chunks 2..4 the tail reads: 02
  // entries; offset 0 with 02 values, start 2 and width 3, so the end 5 is exclusive; then offset
  // +1 with 00 values, which ends the selection after the root blob. Get many puts the hash count
  // before its hashes, and observe carries one bare spec without offsets.
  const std::vector<Case> cases = {
      {"get whole blob", Request(GetRequest::blob(a)), cat({{0x00}, raw(a), {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}})},
      {"get chunks 2..4", Request(GetRequest::blob(a, ChunkRanges::range(2, 5))),
       cat({{0x00}, raw(a), {0x02, 0x00, 0x02, 0x02, 0x03, 0x01, 0x00}})},
      {"get seq and children", Request(GetRequest{a, seq({{0, kAll}})}), cat({{0x00}, raw(a), {0x01, 0x00, 0x01, 0x00}})},
      {"observe all", Request(ObserveRequest{a, RangeSpec(kAll)}), cat({{0x01}, raw(a), {0x01, 0x00}})},
      {"get many", Request(GetManyRequest{{a, b}, seq({{0, kAll}})}),
       cat({{0x09, 0x02}, raw(a), raw(b), {0x01, 0x00, 0x01, 0x00}})},
      {"push", Request(PushRequest{a, ChunkRangesSeq::from_ranges(kAll)}),
       cat({{0x08}, raw(a), {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}})},
  };
  // Tag 1 + hash 32 + ranges 6 gives 39 for the whole blob; get many is 1 + 1 + 64 + 4 = 70.
  const std::vector<std::size_t> sizes = {39, 40, 37, 35, 70, 39};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.req.serialize(), c.bytes) << c.name;
    EXPECT_EQ(c.bytes.size(), sizes[i]) << c.name;
    auto back = Request::decode(c.bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.req) << c.name;
    // Bytes after the body are ignored.
    Bytes longer = c.bytes;
    longer.push_back(0x7f);
    EXPECT_EQ(Request::decode(longer), c.req) << c.name;
    EXPECT_EQ(decode_request_type(c.bytes), c.req.type());
  }
  // The body's size leaves out the tag byte: 32 + 6 = 38, against 39 serialized.
  EXPECT_EQ(std::get<GetRequest>(cases[0].req.body()).encoded_size(), 38u);
}

TEST(Request, MalformedBytesAreRefused) {
  const Hash a = hash_of(1);
  const Bytes get = Request(GetRequest::blob(a)).serialize();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  // Each row breaks one rule. The five-byte tag puts 0x10 at bit 28, which is 2^32 and too big for
  // 32 bits. The huge counts must be refused by comparing them with the input left. In the
  // overflow row the start 1 plus a width of 2^64 - 1 passes the top of 64 bits. 81 00 is the
  // value 1 spread over two bytes.
  const std::vector<Case> cases = {
      {"empty", {}, "unexpected end of input"},
      {"short hash", Bytes(get.begin(), get.begin() + 20), "unexpected end of input"},
      {"no ranges", Bytes(get.begin(), get.begin() + 33), "unexpected end of input"},
      {"tag 10", {0x0a}, "unknown enum variant"},
      {"tag too long", {0x80, 0x80, 0x80, 0x80, 0x10}, "varint does not fit its type"},
      {"huge spec count", cat({{0x00}, raw(a), {0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}),
       "declared length exceeds the remaining input"},
      {"u64 varint of 11 bytes", cat({{0x00}, raw(a), Bytes(10, 0xff), {0x00}}), "varint does not fit its type"},
      {"tenth byte above 1", cat({{0x00}, raw(a), Bytes(9, 0xff), {0x02}}), "varint does not fit its type"},
      {"zero-length range", cat({{0x01}, raw(a), {0x02, 0x05, 0x00}}), "invalid range spec"},
      {"boundary overflow", cat({{0x01}, raw(a), {0x02, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}),
       "invalid range spec"},
      {"repeated spec", cat({{0x00}, raw(a), {0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00}}), "invalid range spec seq"},
      {"offsets not increasing", cat({{0x00}, raw(a), {0x02, 0x00, 0x01, 0x00, 0x00, 0x00}}), "invalid range spec seq"},
      {"get many count beyond the input", {0x09, 0xff, 0xff, 0xff, 0xff, 0x0f}, "declared length exceeds the remaining input"},
      {"non-minimal varint", cat({{0x00}, raw(a), {0x81, 0x00}}), "varint is longer than its value needs"},
  };
  for (const Case& c : cases) {
    auto r = Request::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
  }
  // This tag has no body to read, so a single byte is a whole request.
  auto reserved = Request::decode(Bytes{0x05});
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->type(), RequestType::Slot5);
}

TEST(RangeSpec, WireForms) {
  // The boundaries 5, 10, 20 go out as a count of 3 and the steps 5, 5, 10. An odd count means
  // that the last range has no end.
  const ChunkRanges set = ChunkRanges::range(5, 10) | ChunkRanges::from(20);
  const RangeSpec spec(set);
  Bytes out;
  record::Writer w(out);
  spec.encode(w);
  EXPECT_EQ(out, (Bytes{0x03, 0x05, 0x05, 0x0a}));
  record::Reader r(out);
  auto back = RangeSpec::decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_chunk_ranges(), set);

  // 5000 is 39 * 128 + 8, hence the varint 88 27. Unlike a RangeSpec, an item holds its boundaries
  // as absolute values: 05 05 would be the range 5..10 as steps, but here it is a boundary
  // repeated and must fail.
  const ObserveItem item{5000, ChunkRanges::range(0, 5)};
  EXPECT_EQ(item.serialize(), (Bytes{0x88, 0x27, 0x02, 0x00, 0x05}));
  Bytes item_bytes = item.serialize();
  record::Reader ir(item_bytes);
  EXPECT_EQ(ObserveItem::decode(ir), item);
  Bytes unordered = {0x01, 0x02, 0x05, 0x05};
  record::Reader ur(unordered);
  EXPECT_FALSE(ObserveItem::decode(ur));
}

TEST(RangeSpecSeq, TryFromChecks) {
  using wire::RangeSpecSeq;
  // The offsets given here are steps, so 3 then 2 means positions 3 and 5 and is fine. Only the
  // first step may be 0. The spec before the first entry counts as empty, which is why a leading
  // empty one is already a repeat.
  const RangeSpec all(kAll), none{};
  auto check = [](std::initializer_list<std::pair<std::uint64_t, RangeSpec>> list) {
    RangeSpecSeq::Entries e;
    for (const auto& x : list) e.push_back(x);
    auto r = RangeSpecSeq::try_from(std::move(e));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check({}), "ok");
  EXPECT_EQ(check({{0, none}}), "range spec seq must not repeat a spec");
  EXPECT_EQ(check({{0, all}, {0, none}}), "range spec seq offsets must be strictly increasing");
  EXPECT_EQ(check({{0, all}, {1, all}}), "range spec seq must not repeat a spec");
  EXPECT_EQ(check({{UINT64_MAX, all}, {1, none}}), "range spec seq offset overflow");
  EXPECT_EQ(check({{3, all}, {2, none}}), "ok");
}

TEST(ChunkRangesSeq, FromRangesBuilderAndIsBlob) {
  const ChunkRanges s = ChunkRanges::range(1, 3), t = ChunkRanges::range(7, 9);
  // Equal neighbours merge into one entry, and an empty set is added after the last element so
  // that its ranges don't run on to later children.
  const std::vector<ChunkRanges> sets = {kAll, kAll, kNone, kAll};
  EXPECT_EQ(ChunkRangesSeq::from_ranges(sets), seq({{0, kAll}, {2, kNone}, {3, kAll}, {4, kNone}}));
  EXPECT_EQ(ChunkRangesSeq::from_ranges(kNone), ChunkRangesSeq());
  // A leading empty set gets no entry; the sequence just starts at offset 1.
  const std::vector<ChunkRanges> later = {kNone, s};
  EXPECT_EQ(ChunkRangesSeq::from_ranges(later), seq({{1, s}, {2, kNone}}));

  ChunkRangesSeqBuilder b;
  b.at_offset(3, s);
  EXPECT_EQ(b.build(), seq({{3, s}, {4, kNone}}));
  // Without the closing empty entry, the last set applies to every later offset too.
  EXPECT_EQ(b.build_open(), seq({{3, s}}));
  // A second set at the same offset is joined to the first, and the builder can still be used
  // after build.
  b.at_offset(3, t);
  EXPECT_EQ(b.build(), seq({{3, s | t}, {4, kNone}}));
  ChunkRangesSeqBuilder gaps;
  // Offsets that were skipped, 1 and 3 to 4, become empty instead of inheriting the set before
  // them.
  gaps.at_offset(0, s).at_offset(2, s).at_offset(5, t).at_offset(6, kNone);
  EXPECT_EQ(gaps.build(), seq({{0, s}, {1, kNone}, {2, s}, {3, kNone}, {5, t}, {6, kNone}}));
  EXPECT_EQ(ChunkRangesSeqBuilder().build(), ChunkRangesSeq());

  // What counts is that the selection starts at 0 and ends at 1; the set itself may be partial, as
  // it is here.
  EXPECT_TRUE(seq({{0, s}, {1, kNone}}).is_blob());
  EXPECT_FALSE(seq({{0, s}}).is_blob());
  EXPECT_FALSE(seq({{0, s}, {2, kNone}}).is_blob());
  EXPECT_FALSE(ChunkRangesSeq().is_blob());

  // An entry holds until the next one, so offset 3 still uses the set from 2. Before the first
  // entry the answer is empty.
  const auto q = seq({{0, s}, {2, t}, {4, kNone}});
  EXPECT_EQ(q.ranges_at(1), s);
  EXPECT_EQ(q.ranges_at(3), t);
  EXPECT_EQ(q.ranges_at(100), kNone);
  EXPECT_EQ(seq({{2, s}}).ranges_at(1), kNone);
}

// The limit is needed because a sequence whose last set is not empty yields practically without
// end.
std::vector<std::pair<std::uint64_t, ChunkRanges>> take(const ChunkRangesSeq& q, std::size_t limit) {
  NonEmptyRequestRangeSpecIter it(q);
  std::vector<std::pair<std::uint64_t, ChunkRanges>> out;
  while (out.size() < limit) {
    auto x = it.next();
    if (!x) break;
    out.push_back(*x);
  }
  return out;
}

TEST(ChunkRangesSeq, NonEmptyIterator) {
  using P = std::pair<std::uint64_t, ChunkRanges>;
  const ChunkRanges s = ChunkRanges::range(1, 3), t = ChunkRanges::range(7, 9);
  EXPECT_EQ(take(seq({{0, s}, {2, t}, {4, kNone}}), 10), (std::vector<P>{{0, s}, {1, s}, {2, t}, {3, t}}));
  EXPECT_EQ(take(seq({{0, s}, {1, kNone}, {3, t}, {4, kNone}}), 10), (std::vector<P>{{0, s}, {3, t}}));
  EXPECT_EQ(take(seq({{1, s}}), 3), (std::vector<P>{{1, s}, {2, s}, {3, s}}));
  EXPECT_TRUE(take(ChunkRangesSeq(), 3).empty());
  // A far offset costs one step, and the walk stops short of 2^64 - 1.
  EXPECT_EQ(take(seq({{0, s}, {1, kNone}, {UINT64_MAX - 2, t}}), 10),
            (std::vector<P>{{0, s}, {UINT64_MAX - 2, t}, {UINT64_MAX - 1, t}}));
}

TEST(ChunkRangesSeq, CommonRequestsStayInline) {
  const auto q = ChunkRangesSeq::from_ranges(kAll);
  EXPECT_TRUE(q.entries().is_inline());
  // Two boundaries are enough for one bounded range; all chunks needs just one.
  for (const auto& e : q.entries()) EXPECT_TRUE(e.ranges.boundaries().size() <= 2);
  const RangeSpec spec(ChunkRanges::range(2, 5));
  EXPECT_EQ(spec.values().size(), 2u);
  EXPECT_EQ(q.encoded_size(), 6u);
}

// Random bytes and damaged requests never crash the decoder; whatever
// decodes re-encodes to a request that decodes to itself.
TEST(Request, RandomMutations) {
  const Hash a = hash_of(9);
  const std::vector<Bytes> seeds = {
      Request(GetRequest::blob(a)).serialize(), Request(GetRequest::blob(a, ChunkRanges::range(2, 5))).serialize(),
      Request(GetManyRequest{{a, a}, seq({{0, kAll}, {1, kNone}})}).serialize(),
      Request(ObserveRequest{a, RangeSpec(kAll)}).serialize(), Request(PushRequest{a, seq({{0, kAll}})}).serialize()};
  // The state must not start at 0, since xorshift would then return 0 forever.
  std::uint64_t x = 12345;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 30000; ++round) {
    Bytes b = seeds[rnd() % seeds.size()];
    const int edits = 1 + static_cast<int>(rnd() % 4);
    // An earlier edit may have cut the buffer to nothing, and the modulo by its size would then
    // divide by zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      switch (rnd() % 3) {
        case 0: b[rnd() % b.size()] = static_cast<std::uint8_t>(rnd()); break;
        case 1: b.resize(rnd() % b.size()); break;
        case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rnd() % b.size()), static_cast<std::uint8_t>(rnd())); break;
      }
    }
    auto r = Request::decode(b);
    if (!r) continue;
    // Values are compared and not bytes, because ignored trailing bytes are lost when the request
    // is serialized again.
    auto again = Request::decode(r->serialize());
    ASSERT_TRUE(again);
    ASSERT_EQ(*again, *r);
  }
}

TEST(ObserveItem, RandomMutations) {
  const Bytes seed = ObserveItem{123456, ChunkRanges::range(3, 9) | ChunkRanges::from(40)}.serialize();
  std::uint64_t x = 777;
  for (int round = 0; round < 20000; ++round) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    Bytes b = seed;
    b[x % b.size()] = static_cast<std::uint8_t>(x >> 20);
    // One random number serves the whole round through different bits. Odd values also cut the
    // item short, possibly to zero bytes.
    if (x & 1) b.resize((x >> 8) % b.size());
    record::Reader r(b);
    auto item = ObserveItem::decode(r);
    if (!item) continue;
    Bytes again = item->serialize();
    record::Reader r2(again);
    ASSERT_EQ(ObserveItem::decode(r2), *item);
  }
}

}  // namespace
}  // namespace varrow_blobs::protocol
