#include <gtest/gtest.h>

#include <random>

#include "vesk-internal/block/envelope.h"
#include "vesk-internal/block/header.h"
#include "vesk-internal/block/testing/damage.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskError;

const ContainerIdx kMap = ContainerIdx::from_index_and_type(0, ContainerType::Map);

Change make_change(PeerID peer, Counter counter, int len, Lamport lamport, Frontiers deps, std::int64_t ts,
                   const char* msg = nullptr) {
  Change c;
  c.id = {peer, counter};
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = ts;
  if (msg) c.commit_msg = std::make_shared<const std::string>(msg);
  for (int i = 0; i < len; ++i) c.push_op(Op{counter + i, kMap, MapSet{"k", VeskValue::I64(i)}});
  return c;
}

std::vector<Change> sample_changes() {
  return {make_change(1, 0, 3, 0, {}, 1000, "first"),
          make_change(1, 3, 2, 3, Frontiers::from_ids({{1, 2}, {2, 5}}), 1010),
          make_change(1, 5, 1, 10, Frontiers::from_ids({{1, 4}, {3, 1}, {2, 7}}), 990, "")};
}

struct Built {
  EncodedChanges sections;
  std::vector<PeerID> peers;
};

Built build(const std::vector<Change>& changes) {
  ValueRegister<PeerID> peers;
  peers.register_value(changes.front().id.peer);
  auto s = encode_changes(changes, peers);
  return {std::move(s), peers.values()};
}

TEST(Envelope, RoundTripAndWorkedBytes) {
  const Bytes h{1, 2}, v{9};
  EncodedBlock b;
  b.counter_start = 300;
  b.counter_len = 4;
  b.lamport_start = 0xFFFFFFFF;
  b.n_changes = 1;
  b.header = h;
  b.values = v;
  const Bytes bytes = b.serialize();
  EXPECT_EQ(bytes[0], 0xAC);
  EXPECT_EQ(bytes[1], 0x02);
  auto back = EncodedBlock::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->counter_start, 300u);
  EXPECT_EQ(back->lamport_start, 0xFFFFFFFFu);
  EXPECT_EQ(Bytes(back->header.begin(), back->header.end()), h);
  EXPECT_EQ(Bytes(back->values.begin(), back->values.end()), v);
  // Views, not copies.
  EXPECT_GE(back->values.data(), bytes.data());
  EXPECT_LT(back->values.data(), bytes.data() + bytes.size());
  // Trailing bytes are not looked at.
  Bytes longer = bytes;
  longer.push_back(0xFF);
  EXPECT_TRUE(EncodedBlock::deserialize(longer));

  // Cut inside the values length (and inside the values): fails.
  Bytes cut(bytes.begin(), bytes.end() - 2);
  EXPECT_EQ(EncodedBlock::deserialize(cut).error(), "failed to fill whole buffer");
  EXPECT_FALSE(EncodedBlock::deserialize(Bytes(bytes.begin(), bytes.end() - 1)));
  // A fifth varint byte above 15 is more than 32 bits.
  EXPECT_EQ(EncodedBlock::deserialize(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}).error(),
            "The number being read is larger than can be represented");
}

TEST(EncodedOps, RoundTripAndColumnCounts) {
  std::vector<EncodedOp> rows{{0, 5, 11, 1}, {0, 6, 11, 1}, {3, -2, 9, 4}, {1, 2147483647, 128 + 20, 1}};
  const Bytes ops = encode_ops(rows);
  EXPECT_EQ(ops[0], 1);
  EXPECT_EQ(ops[1], 4);
  auto it = EncodedOpsIter::open(ops);
  ASSERT_TRUE(it);
  std::vector<EncodedOp> back;
  for (;;) {
    auto r = it->next();
    ASSERT_TRUE(r);
    if (!*r) break;
    back.push_back(**r);
  }
  EXPECT_EQ(back, rows);

  // Column count 3 fails; 5 columns read the first four.
  Bytes three = ops;
  three[1] = 3;
  EXPECT_FALSE(EncodedOpsIter::open(three));
  Bytes five = ops;
  five[1] = 5;
  five.push_back(1);
  five.push_back(0x42);
  auto it5 = EncodedOpsIter::open(five);
  ASSERT_TRUE(it5);
  EXPECT_EQ(**it5->next(), rows[0]);
  EXPECT_FALSE(EncodedOpsIter::open(Bytes{0, 4}));
  EXPECT_FALSE(EncodedOpsIter::open(Bytes{1, 0}));

  // prop deltas summing beyond i32: that row fails.
  std::vector<EncodedOp> big{{0, 2147483647, 0, 1}};
  Bytes over = encode_ops(big);
  // Rewrite the prop column as two deltas of i32::MAX each.
  strevel::DeltaRleEncoder e;
  e.append(2147483647);
  e.append(static_cast<strevel::i128>(2147483647) * 2);
  Bytes prop_col = std::move(e).finish();
  std::vector<EncodedOp> two{{0, 0, 0, 1}, {0, 0, 0, 1}};
  Bytes base = encode_ops(two);
  // fields, columns, then [len][container col] [len][prop col] ...
  support::record::Reader r(base);
  (void)r.usize();
  (void)r.usize();
  auto c0 = r.bytes();
  (void)r.bytes();
  Bytes rebuilt{1, 4};
  support::record::Writer w(rebuilt);
  w.bytes(*c0);
  w.bytes(prop_col);
  w.raw(r.rest());
  auto bad = EncodedOpsIter::open(rebuilt);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->next());
  auto fail = bad->next();
  ASSERT_FALSE(fail);
  EXPECT_NE(fail.error().message().find("4294967294 cannot be safely converted from i128"), std::string::npos);
}

TEST(Header, RoundTrip) {
  const auto changes = sample_changes();
  auto [s, peers] = build(changes);
  EXPECT_EQ(peers, (std::vector<PeerID>{1, 2, 3}));
  auto h = decode_changes_header(s.header, 3, 0, 6, 0, 11);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->peer, 1u);
  EXPECT_EQ(h->peers, peers);
  EXPECT_EQ(h->counters, (std::vector<Counter>{0, 3, 5, 6}));
  EXPECT_EQ(h->lamports, (std::vector<Lamport>{0, 3, 10}));
  ASSERT_EQ(h->deps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(h->deps[i], changes[i].deps) << i;

  auto meta = decode_change_meta(s.change_meta, 3);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->timestamps, (std::vector<std::int64_t>{1000, 1010, 990}));
  EXPECT_EQ(*meta->commit_msgs[0], "first");
  EXPECT_EQ(meta->commit_msgs[1], nullptr);
  EXPECT_EQ(meta->commit_msgs[2], nullptr);  // an empty message reads back as none
}

TEST(Header, OneChangeAndOwnPeerDependency) {
  // One change: no length and no lamport stored; the lamport column is 00 00.
  auto [s, peers] = build({make_change(7, 4, 2, 9, Frontiers(ID{7, 3}), 0)});
  const Bytes expected{1, 7, 0, 0, 0, 0, 0, 0, 0,  // one peer, 7 LE
                       0, 1,                       // flags: zero false, one true
                       1, 0,                       // counts: one run of 0
                       0, 0,                       // no dependency counters
                       0, 0};                      // no lamports
  EXPECT_EQ(s.header, expected);
  auto h = decode_changes_header(s.header, 1, 4, 2, 9, 2);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->deps[0], Frontiers(ID{7, 3}));
  EXPECT_EQ(h->lamports, std::vector<Lamport>{9});
  EXPECT_EQ(h->counters, (std::vector<Counter>{4, 6}));

  // The first change of a document: no dependency at all.
  auto [first, p2] = build({make_change(7, 0, 1, 0, {}, 0)});
  auto h2 = decode_changes_header(first.header, 1, 0, 1, 0, 1);
  ASSERT_TRUE(h2);
  EXPECT_TRUE(h2->deps[0].empty());
}

TEST(Header, Refusals) {
  auto [s, peers] = build(sample_changes());
  auto msg = [](const vesk_common::VeskResult<ChangesBlockHeader>& r) { return r ? std::string("ok") : r.error().message(); };
  const std::string corrupt = VeskError::DecodeDataCorruptionError().message();
  EXPECT_EQ(msg(decode_changes_header(s.header, 0, 0, 6, 0, 11)), "Decode error: (Decode block error: empty change block)");
  EXPECT_EQ(msg(decode_changes_header(Bytes{0}, 1, 0, 6, 0, 11)), "Decode error: (Decode block error: invalid peer table)");
  EXPECT_EQ(msg(decode_changes_header(Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0}, 1, 0, 6, 0, 11)),
            "Decode error: (Decode block error: invalid peer table)");
  EXPECT_EQ(msg(decode_changes_header(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, 1, 0, 6, 0, 11)),
            "Decode error: (Decode block error: peer length overflow)");
  EXPECT_EQ(msg(decode_changes_header(Bytes{0x80}, 1, 0, 6, 0, 11)),
            "Decode error: (Decode block error failed to fill whole buffer)");
  Bytes trailing = s.header;
  trailing.push_back(0);
  EXPECT_EQ(msg(decode_changes_header(trailing, 3, 0, 6, 0, 11)), corrupt);
  // Lengths that add up to more than the block covers.
  EXPECT_EQ(msg(decode_changes_header(s.header, 3, 0, 2, 0, 11)),
            "Decode error: (Decode block error: invalid counter length)");
  // A lamport range that ends before the last change's length.
  EXPECT_EQ(msg(decode_changes_header(s.header, 3, 0, 6, 0, 0)), "Decode error: (Decode block error: invalid lamport)");
  EXPECT_EQ(msg(decode_changes_header(s.header, 3, 0, 6, 0xFFFFFFFF, 2)),
            "Decode error: (Decode block error: invalid lamport)");
  // The first lamport is the block's lamport start; later ones never go
  // below the end of the change before (0+3, 3+2, then 10).
  EXPECT_EQ(msg(decode_changes_header(s.header, 3, 0, 6, 1, 10)),
            "Decode error: (Decode block error: invalid lamport)");
  auto [back, pb] =
      build({make_change(1, 0, 3, 0, {}, 0), make_change(1, 3, 2, 2, Frontiers(ID{1, 2}), 0),
             make_change(1, 5, 1, 10, Frontiers(ID{1, 4}), 0)});
  EXPECT_EQ(msg(decode_changes_header(back.header, 3, 0, 6, 0, 11)),
            "Decode error: (Decode block error: invalid lamport)");
  // A self dependency before the smallest counter.
  auto [self, p] = build({make_change(7, 0, 1, 0, Frontiers(ID{7, -1}), 0)});
  EXPECT_EQ(msg(decode_changes_header(self.header, 1, -2147483648LL, 1, 0, 1)),
            "Decode error: (Decode block error: invalid self dependency)");
}

TEST(Header, UsedBitsByteMustMatchTheBits) {
  // Two changes: one lamport is stored, as 01 zz 00 (no bits).
  auto [s, peers] = build({make_change(1, 0, 1, 0, {}, 0), make_change(1, 1, 1, 9, Frontiers(ID{1, 0}), 0)});
  ASSERT_TRUE(decode_changes_header(s.header, 2, 0, 2, 0, 10));
  Bytes bad = s.header;
  ASSERT_EQ(bad.back(), 0);
  bad.back() = 3;
  EXPECT_TRUE(decode_changes_header(bad, 2, 0, 2, 0, 10).error().is(VeskError::Kind::DecodeDataCorruptionError));
}

TEST(Header, BadDependencyIndexAndCount) {
  // Two peers, one change with one dependency on the other peer.
  auto [s, peers] = build({make_change(1, 0, 1, 0, Frontiers(ID{2, 4}), 0)});
  auto h = decode_changes_header(s.header, 1, 0, 1, 0, 1);
  ASSERT_TRUE(h);
  // Layout: [2][peer 1][peer 2][flags][counts][peer idx][dep counters][lamports]
  const std::size_t idx_col = 1 + 16 + 1 + 2;  // flags: one run of one false
  Bytes bad_idx = s.header;
  ASSERT_EQ(bad_idx[idx_col], 1);      // run of one...
  ASSERT_EQ(bad_idx[idx_col + 1], 1);  // ...index 1
  bad_idx[idx_col + 1] = 2;            // index equal to the peer count
  EXPECT_EQ(decode_changes_header(bad_idx, 1, 0, 1, 0, 1).error().message(),
            "Decode error: (Decode block error: invalid peer index)");
  Bytes bad_count = s.header;
  ASSERT_EQ(bad_count[idx_col - 1], 1);  // the count 1
  bad_count[idx_col - 1] = 2;            // equal to the peer count
  EXPECT_TRUE(decode_changes_header(bad_count, 1, 0, 1, 0, 1).error().is(VeskError::Kind::DecodeDataCorruptionError));
}

TEST(Header, DependenciesTheCausalGraphCannotTake) {
  auto msg = [](const vesk_common::VeskResult<ChangesBlockHeader>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  // The other peer of a dependency rewritten into the block's own peer, at
  // table index 1: an own-peer dependency that is not the op just before.
  auto [s, peers] = build({make_change(1, 5, 1, 0, Frontiers(ID{2, 4}), 0)});
  ASSERT_EQ(msg(decode_changes_header(s.header, 1, 5, 1, 0, 1)), "ok");
  Bytes own = s.header;
  ASSERT_EQ(own[9], 2);
  own[9] = 1;
  EXPECT_EQ(msg(decode_changes_header(own, 1, 5, 1, 0, 1)),
            "Decode error: (Decode block error: a dependency on the block's own peer among the "
            "other peers')");
  // An own-peer dependency of the first counter names counter -1.
  auto [first, p2] = build({make_change(7, 0, 1, 0, Frontiers(ID{7, -1}), 0)});
  EXPECT_EQ(msg(decode_changes_header(first.header, 1, 0, 1, 0, 1)),
            "Decode error: (Decode block error: invalid self dependency)");
  // No change comes from the trackers' placeholder peer.
  auto [placeholder, p3] = build({make_change(kPlaceholderPeer, 0, 1, 0, {}, 0)});
  EXPECT_EQ(msg(decode_changes_header(placeholder.header, 1, 0, 1, 0, 1)),
            "Decode error: (Decode block error: a change of the placeholder peer)");
}

TEST(Header, DependenciesAreWrittenInIdOrder) {
  // The same dependencies reached in opposite orders sit in different map
  // orders; the bytes do not follow them.
  std::vector<ID> ids;
  for (PeerID p = 2; p < 40; ++p)
    ids.push_back({p * 0x9E3779B97F4A7C15ULL, static_cast<Counter>(p)});
  Frontiers up, down;
  for (const ID& id : ids) up.push(id);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) down.push(*it);
  auto [a, pa] = build({make_change(1, 0, 1, 0, up, 0)});
  auto [b, pb] = build({make_change(1, 0, 1, 0, down, 0)});
  EXPECT_EQ(a.header, b.header);
  EXPECT_TRUE(std::is_sorted(pa.begin() + 1, pa.end()));
}

TEST(Header, TimestampsThatFitOneBlock) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto dated = [](std::initializer_list<std::int64_t> ts) {
    std::vector<Change> out;
    Counter c = 0;
    for (std::int64_t t : ts) out.push_back(make_change(1, c++, 1, 0, {}, t));
    return out;
  };
  EXPECT_TRUE(timestamp_fits_after({}, kMin));
  EXPECT_TRUE(timestamp_fits_after(dated({kMin}), -1));
  EXPECT_FALSE(timestamp_fits_after(dated({kMin}), kMax));
  EXPECT_FALSE(timestamp_fits_after(dated({-1}), kMax));
  EXPECT_TRUE(timestamp_fits_after(dated({0}), kMax));
  EXPECT_TRUE(timestamp_fits_after(dated({0, kMax}), kMax));
  // The change of difference overflows although the difference does not.
  EXPECT_FALSE(timestamp_fits_after(dated({0, kMax}), 0));
  // Whatever fits, the writer encodes and the reader reads back.
  const auto ok = dated({0, kMax, kMax, 0, kMin});
  for (std::size_t i = 1; i < ok.size(); ++i) {
    ASSERT_TRUE(timestamp_fits_after(std::span(ok).first(i), ok[i].timestamp)) << i;
  }
  auto [s, peers] = build(ok);
  auto meta = decode_change_meta(s.change_meta, ok.size());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->timestamps, (std::vector<std::int64_t>{0, kMax, kMax, 0, kMin}));
}

TEST(ChangeMeta, Refusals) {
  auto [s, peers] = build(sample_changes());
  Bytes cut = s.change_meta;
  cut.pop_back();
  EXPECT_TRUE(decode_change_meta(cut, 3).error().is(VeskError::Kind::DecodeDataCorruptionError));
  Bytes bad = s.change_meta;
  bad[bad.size() - 1] = 0xFF;  // the last byte of "first"
  EXPECT_TRUE(decode_change_meta(bad, 3).error().is(VeskError::Kind::DecodeDataCorruptionError));
  EXPECT_FALSE(decode_change_meta({}, 1));
}

TEST(Header, DecodersSurviveMutatedInput) {
  auto [s, peers] = build(sample_changes());
  EncodedBlock b;
  b.counter_len = 6;
  b.lamport_len = 11;
  b.n_changes = 3;
  b.header = s.header;
  b.change_meta = s.change_meta;
  const Bytes good = b.serialize();
  std::mt19937 rng(16);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes m = testing::damaged(good, rng, 4);
    auto env = EncodedBlock::deserialize(m);
    if (!env) continue;
    auto h = decode_changes_header(env->header, env->n_changes, env->counter_start & 0x7FFFFFFF,
                                   env->counter_len & 0x7FFFFFFF, env->lamport_start, env->lamport_len);
    auto meta = decode_change_meta(env->change_meta, env->n_changes);
    if (h) {
      ++accepted;
      EXPECT_EQ(h->counters.size(), env->n_changes + 1u);
      EXPECT_EQ(h->deps.size(), env->n_changes);
      EXPECT_EQ(h->lamports.size(), env->n_changes);
    }
    if (meta) {
      EXPECT_EQ(meta->timestamps.size(), env->n_changes);
    }
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vesk_internal
