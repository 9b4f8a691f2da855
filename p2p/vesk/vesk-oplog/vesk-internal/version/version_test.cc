/*
 * Checks the version types by fixed examples, by random edits and by damaged input. The fixed
 * cases pin ordering, exact bytes and debug text, while the long random test drives several
 * vectors and plain `std::map` models through the same edits and compares them after every step.
 * Much of the rest concerns copies: vectors and tries share nodes until one of them writes, so
 * tests copy, change one side and read both. Random generators take constant seeds, and peers are
 * often a counter times an odd constant, which keeps them distinct modulo 2^64 while scattering
 * their values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>

#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/peer_trie.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Frontiers, PushKeepsOneHeadPerPeerAndTheLargerCounter) {
  Frontiers a;
  a.push({1, 3});
  a.push({1, 5});
  EXPECT_EQ(a.as_single(), (ID{1, 5}));
  Frontiers b;
  // The larger counter now comes first, so a push that simply overwrote the peer's head would pass
  // the case above and fail here.
  b.push({1, 5});
  b.push({1, 3});
  EXPECT_EQ(b.as_single(), (ID{1, 5}));
}

TEST(Frontiers, MapFormFallsBackToSingleAndEmpty) {
  Frontiers f;
  f.push({1, 3});
  f.push({2, 4});
  EXPECT_EQ(f.size(), 2u);
  EXPECT_FALSE(f.as_single());
  // Going from two heads to one must restore the single form, or `as_single` would stay empty
  // although only 3@1 is left.
  f.remove({2, 4});
  EXPECT_EQ(f.as_single(), (ID{1, 3}));
  f.remove({1, 3});
  EXPECT_TRUE(f.empty());

  Frontiers g(ID{1, 3});
  // Removal needs the exact id: 2@1 is an earlier op of the same peer, not the head, so 3@1 stays.
  g.remove({1, 2});
  EXPECT_EQ(g.as_single(), (ID{1, 3}));
  EXPECT_FALSE(g.contains({1, 2}));
  EXPECT_TRUE(g.contains({1, 3}));
}

TEST(Frontiers, CopiesDoNotSeeEachOthersMutations) {
  Frontiers a = Frontiers::from_ids({{1, 1}, {2, 2}, {3, 3}});
  Frontiers b = a;
  b.remove({2, 2});
  b.push({1, 9});
  EXPECT_EQ(a, Frontiers::from_ids({{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(b, Frontiers::from_ids({{1, 9}, {3, 3}}));
}

TEST(Frontiers, EqualityIsSetEqualityAndEncodingIsCanonical) {
  auto a = Frontiers::from_ids({{2, 7}, {1, 3}, {2, 9}});
  auto b = Frontiers::from_ids({{1, 3}, {2, 9}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.encode(), b.encode());
  // The bytes are the head count, then peer and counter by ascending peer. Counters are zigzag
  // coded, so 3 becomes 6 and 9 becomes 18; peer 2's lower head 7 was dropped before encoding.
  EXPECT_EQ(a.encode(), (Bytes{2, 1, 6, 2, 18}));
  EXPECT_EQ(Frontiers().encode(), (Bytes{0}));
  EXPECT_EQ(Frontiers(ID{1, 2}).encode(), (Bytes{1, 1, 4}));
  EXPECT_EQ(Frontiers::from_ids({{7, 0}, {3, 1}}).encode(), (Bytes{2, 3, 2, 7, 0}));
  EXPECT_NE(a, Frontiers(ID{1, 3}));
}

TEST(Frontiers, EncodingReadsBackAndRefusesMalformedBytes) {
  // The ends of the ranges: a negative counter, the largest 32-bit counter and the largest 64-bit
  // peer.
  auto f = Frontiers::from_ids({{5, -1}, {1, 2147483647}, {18446744073709551615ULL, 0}});
  auto back = Frontiers::decode(f.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  // In order: no count, a count with no head, a peer with no counter, a byte left over after an
  // empty list, and a varint that never ends.
  for (const Bytes& bad : {Bytes{}, Bytes{1}, Bytes{1, 1}, Bytes{0, 0}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    auto r = Frontiers::decode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Decode error: (Decode Frontiers error)");
  }
}

TEST(Frontiers, UpdateOnNewChange) {
  auto f = Frontiers::from_ids({{1, 3}, {2, 4}});
  f.update_frontiers_on_new_change({1, 5}, Frontiers::from_ids({{1, 3}, {2, 4}}));
  EXPECT_EQ(f.as_single(), (ID{1, 5}));

  auto g = Frontiers::from_ids({{1, 3}, {2, 4}});
  // Only the heads named as dependencies go. 4@2 is concurrent with the new change, so it stays
  // beside 0@3.
  g.update_frontiers_on_new_change({3, 0}, Frontiers(ID{1, 3}));
  EXPECT_EQ(g, Frontiers::from_ids({{2, 4}, {3, 0}}));

  Frontiers h(ID{1, 3});
  // The dependency 2@1 is not itself a head here, so removing dependencies alone would leave 3@1;
  // the new op must also replace its own peer's older head.
  h.update_frontiers_on_new_change({1, 5}, Frontiers(ID{1, 2}));
  EXPECT_EQ(h.as_single(), (ID{1, 5}));

  // More than 8 heads take the removal path; the result is the same.
  std::vector<ID> many;
  for (PeerID p = 1; p <= 10; ++p) many.push_back({p, 1});
  auto m = Frontiers::from_ids(many);
  m.update_frontiers_on_new_change({11, 0}, Frontiers::from_ids(many));
  EXPECT_EQ(m.as_single(), (ID{11, 0}));
}

TEST(Frontiers, DebugText) {
  EXPECT_EQ(Frontiers().debug(), "Frontiers([])");
  EXPECT_EQ(Frontiers(ID{1, 3}).debug(), "Frontiers([3@1])");
  EXPECT_EQ(Frontiers(ID{1, 3}).debug(true), "Frontiers(\n    [\n        3@1,\n    ],\n)");
  EXPECT_EQ(fmt::format("{}", Frontiers()), "Frontiers([])");
}

TEST(VersionVector, ZeroNegativeAndAbsentAreEqual) {
  // Comparisons clamp counters below zero to zero and read an absent peer as zero, so these three
  // are one version although `zero` and `neg` each hold an entry and `none` holds nothing.
  VersionVector zero{{7, 0}}, neg{{7, -1}}, none;
  VersionVector one{{7, 1}};
  for (const auto* v : {&zero, &neg, &none}) {
    for (const auto* w : {&zero, &neg, &none}) {
      EXPECT_EQ(*v, *w);
      EXPECT_EQ(v->partial_cmp(*w), std::partial_ordering::equivalent);
    }
    EXPECT_EQ(one.partial_cmp(*v), std::partial_ordering::greater);
    EXPECT_EQ(v->partial_cmp(one), std::partial_ordering::less);
    EXPECT_NE(one, *v);
  }
}

TEST(VersionVector, ConcurrentDiffAndIntersection) {
  const PeerID a = 1, b = 2;
  VersionVector x{{a, 2}, {b, 1}}, y{{a, 1}, {b, 2}};
  EXPECT_EQ(x.partial_cmp(y), std::partial_ordering::unordered);
  auto d = x.diff(y);
  ASSERT_EQ(d.left.size(), 1u);
  ASSERT_EQ(d.right.size(), 1u);
  // A span runs from the other side's counter up to this side's, end excluded: x has 2 and y has 1
  // for this peer, so x alone holds op 1.
  EXPECT_EQ(d.left.at(a), (CounterSpan{1, 2}));
  EXPECT_EQ(d.right.at(b), (CounterSpan{1, 2}));
  EXPECT_EQ(x.intersection(y), (VersionVector{{a, 1}, {b, 1}}));

  // The smaller counter is 0, and the intersection writes positive counters only, so no entry is
  // made rather than one of zero.
  EXPECT_TRUE((VersionVector{{a, 3}}.intersection(VersionVector{{a, 0}}).empty()));
  EXPECT_TRUE((VersionVector{{a, 3}}.intersection(VersionVector{{b, 5}}).empty()));
  // A peer only on the right, and a negative counter on the left.
  auto d2 = VersionVector{{a, -4}}.diff(VersionVector{{a, 2}, {b, 3}});
  EXPECT_TRUE(d2.left.empty());
  // The left counter -4 is clamped first; without that the span would start at -4 and claim ops
  // that cannot exist.
  EXPECT_EQ(d2.right.at(a), (CounterSpan{0, 2}));
  EXPECT_EQ(d2.right.at(b), (CounterSpan{0, 3}));
}

TEST(VersionVector, IncludesAndExtend) {
  VersionVector v{{1, 3}};
  EXPECT_TRUE(v.includes_id({1, 2}));
  // A stored counter is the exclusive end of the ops known: 3 covers ops 0, 1 and 2.
  EXPECT_FALSE(v.includes_id({1, 3}));
  EXPECT_FALSE(v.includes_id({1, -1}));
  EXPECT_FALSE(v.includes_id({2, 0}));

  VersionVector e{{1, 5}};
  std::vector<std::pair<PeerID, Counter>> pairs{{1, 3}, {2, 0}, {3, 2}};
  // Extending only raises. Peer 1 stays at 5 against 3, peer 2 gets no entry because 0 is not
  // positive, and peer 3 is added, hence the size of 2.
  e.extend_to_include_vv(pairs);
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e.get(1), 5);
  EXPECT_EQ(e.get(3), 2);
  EXPECT_FALSE(e.get(2));
}

// The vector remembers the entry it last wrote; copies, moves and removals
// must not carry that memo into another map or past its entry.
TEST(VersionVector, CopiesMovesAndRemovalsKeepTheirOwnEntries) {
  VersionVector a;
  a.insert(1, 5);
  VersionVector b = a;
  a.insert(1, 9);
  EXPECT_EQ(b.get(1), 5);
  b.insert(1, 7);
  EXPECT_EQ(a.get(1), 9);
  VersionVector c;
  c = b;
  c.insert(1, 2);
  EXPECT_EQ(b.get(1), 7);
  VersionVector d = std::move(a);
  EXPECT_EQ(d.get(1), 9);
  // The moved-from vector is used again on purpose: a memo left behind by the move would write
  // this 3 into the entry `d` now owns.
  a.insert(1, 3);
  EXPECT_EQ(a.get(1), 3);
  EXPECT_EQ(d.get(1), 9);
  d = std::move(c);
  EXPECT_EQ(d.get(1), 2);
  d.insert(4, 1);
  d.remove(4);
  EXPECT_EQ(d.get(4), std::nullopt);
  // The same peer returns after its removal. A memo still pointing at the old slot would write
  // there without making an entry.
  d.insert(4, 6);
  EXPECT_EQ(d.get(4), 6);
  EXPECT_EQ(d.get(1), 2);

  // Many peers: the entry written sits below the root. A copy that then
  // writes elsewhere takes a root of its own and leaves the first's root
  // unshared, while the nodes below still are shared.
  VersionVector many;
  for (PeerID p = 1; p <= 2000; ++p) many.insert(p * 0x9E3779B97F4A7C15ULL, 1);
  const PeerID deep = 7 * 0x9E3779B97F4A7C15ULL;
  many.insert(deep, 2);
  VersionVector copy = many;
  copy.insert(9 * 0x9E3779B97F4A7C15ULL, 5);
  // The root has one holder again, but the nodes below it have two. The write must check ownership
  // at each level on its path; checking the root alone would change what `copy` reads.
  many.insert(deep, 3);
  EXPECT_EQ(copy.get(deep), 2);
  EXPECT_EQ(many.get(deep), 3);
  EXPECT_EQ(copy.get(9 * 0x9E3779B97F4A7C15ULL), 5);
  EXPECT_EQ(many.get(9 * 0x9E3779B97F4A7C15ULL), 1);
}

// The inverse of the trie's hash, to choose peers whose paths share as
// many levels as the hash has bits.
std::uint64_t unspread(std::uint64_t x) {
  // Inverts an odd number modulo 2^64 by Newton's method. An odd `m` is its own inverse in the low
  // 3 bits, and each round doubles the correct bits: 6, 12, 24, 48, then past 64.
  auto inverse = [](std::uint64_t m) {
    std::uint64_t inv = m;
    for (int i = 0; i < 6; ++i) inv *= 2 - m * inv;
    return inv;
  };
  // Undoes the steps of `spread_bits` last to first. A right shift by 31 is reversed by also
  // folding in the shift by 62; the next term, 93, is beyond the word. The 27 and 30 steps work
  // alike.
  x ^= (x >> 31) ^ (x >> 62);
  x *= inverse(0x94d049bb133111ebULL);
  x ^= (x >> 27) ^ (x >> 54);
  x *= inverse(0xbf58476d1ce4e5b9ULL);
  x ^= (x >> 30) ^ (x >> 60);
  return x;
}

using Model = std::map<PeerID, Counter>;

// Reads the model as comparisons read a vector: absent and negative both count as 0.
Counter model_at(const Model& m, PeerID p) {
  auto it = m.find(p);
  return it == m.end() ? 0 : std::max<Counter>(it->second, 0);
}

// A failed ASSERT here returns from this helper only, so a caller that must stop has to ask
// `HasFatalFailure`. The `emplace` result also catches an iterator that yields a peer twice.
void expect_matches(const VersionVector& v, const Model& m) {
  ASSERT_EQ(v.size(), m.size());
  Model walked;
  for (const auto& [peer, c] : v) ASSERT_TRUE(walked.emplace(peer, c).second);
  ASSERT_EQ(walked, m);
  for (const auto& [peer, c] : m) ASSERT_EQ(v.get(peer), c);
}

// Copies that share nodes, changed apart (the memo'd entry, splits and
// merges of deep paths included), against plain maps: every read and
// comparison as the maps give it.
TEST(VersionVector, SharedCopiesMatchPlainMapsThroughRandomEdits) {
  std::vector<PeerID> peers;
  for (PeerID p = 0; p < 40; ++p) peers.push_back(p);
  for (PeerID p = 1; p <= 260; ++p) peers.push_back(p * 0x9E3779B97F4A7C15ULL);
  // Hashes equal but for the top bits: one path to the last level.
  for (std::uint64_t top = 0; top < 16; ++top) {
    // The low 60 bits are the same for all sixteen, so at five bits a level their paths share
    // twelve levels and part only at shift 60, where four bits are left.
    const std::uint64_t hash = (top << 60) | 0x0123456789ABCDEULL;
    ASSERT_EQ(spread_bits(unspread(hash)), hash);
    peers.push_back(unspread(hash));
  }
  constexpr std::size_t kSlots = 5;
  std::vector<VersionVector> vs(kSlots);
  std::vector<Model> ms(kSlots);
  std::mt19937_64 rng(11);
  PeerID last = peers[0];
  auto pick_peer = [&] {
    // Repeating the last peer about one time in three makes writes, removals and reads hit the
    // entry just written, where a stale memo would show.
    if (rng() % 3 == 0) return last;
    return last = peers[rng() % peers.size()];
  };
  for (int step = 0; step < 4000; ++step) {
    // The two indices may be equal, so self-assignment and comparison of a vector with itself are
    // covered too.
    const std::size_t i = rng() % kSlots, j = rng() % kSlots;
    VersionVector& v = vs[i];
    Model& m = ms[i];
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const PeerID p = pick_peer();
        // Gives -3 to 20, so zero and negative entries occur. The cast comes before the
        // subtraction to keep it signed.
        const Counter c = static_cast<Counter>(rng() % 24) - 3;
        v.insert(p, c);
        m[p] = c;
        break;
      }
      case 4: {
        const PeerID p = pick_peer();
        v.remove(p);
        m.erase(p);
        break;
      }
      case 5:
        vs[j] = vs[i];
        ms[j] = ms[i];
        break;
      case 6: {
        std::vector<std::pair<PeerID, Counter>> pairs;
        for (int k = rng() % 4; k > 0; --k) pairs.emplace_back(pick_peer(), static_cast<Counter>(rng() % 24) - 3);
        v.extend_to_include_vv(pairs);
        // Mirrors `raise`: a counter of zero or less changes nothing, even where the held one is
        // lower, so -2 stays -2 against 0.
        for (const auto& [p, c] : pairs)
          if (c > 0 && (!m.contains(p) || m[p] < c)) m[p] = c;
        break;
      }
      case 7: {
        // This copy holds its nodes while `v` is written, so the writes must copy shared nodes
        // rather than alter what is being merged in.
        const VersionVector other = vs[j];
        v.extend_to_include_vv(other);
        for (const auto& [p, c] : Model(ms[j]))
          if (c > 0 && (!m.contains(p) || m[p] < c)) m[p] = c;
        break;
      }
      default: {
        // Comparisons of two slots, often copies of one another.
        const Model& a = ms[i];
        const Model& b = ms[j];
        Model both = a;
        both.insert(b.begin(), b.end());
        bool eq = true, ge = true, le = true;
        PeerSpans left, right;
        for (const auto& [p, unused] : both) {
          const Counter x = model_at(a, p), y = model_at(b, p);
          eq = eq && x == y;
          ge = ge && x >= y;
          le = le && x <= y;
          if (x > y) left[p] = {y, x};
          if (y > x) right[p] = {x, y};
        }
        ASSERT_EQ(vs[i] == vs[j], eq);
        // Equality is tested first because equal versions satisfy `ge` and `le` as well.
        const std::partial_ordering want = eq   ? std::partial_ordering::equivalent
                                           : ge ? std::partial_ordering::greater
                                           : le ? std::partial_ordering::less
                                                : std::partial_ordering::unordered;
        ASSERT_EQ(vs[i].partial_cmp(vs[j]), want);
        ASSERT_EQ(vs[i].includes_all_of(vs[j]), ge);
        // Unlike `==`, this compares entries unclamped: a peer held at 0 differs from an absent
        // one, just as the two maps differ.
        ASSERT_EQ(vs[i].same_entries(vs[j]), a == b);
        const VersionVectorDiff d = vs[i].diff(vs[j]);
        ASSERT_EQ(d.left, left);
        ASSERT_EQ(d.right, right);
        Model common;
        for (const auto& [p, c] : a)
          if (b.contains(p) && std::min(model_at(a, p), model_at(b, p)) > 0)
            common[p] = std::min(model_at(a, p), model_at(b, p));
        expect_matches(vs[i].intersection(vs[j]), common);
        break;
      }
    }
    if (step == 0 || step == 2500) {
      // Now and then a slot of many peers, so that paths run three levels
      // deep and copies share most of them.
      for (PeerID p = 1; p <= 1100; ++p) {
        vs[i].insert(p * 0x2545F4914F6CDD1DULL, static_cast<Counter>(p % 7));
        ms[i][p * 0x2545F4914F6CDD1DULL] = static_cast<Counter>(p % 7);
      }
    }
    ASSERT_EQ(vs[i].size(), ms[i].size());
    ASSERT_EQ(vs[i].get(last), ms[i].contains(last) ? std::optional(ms[i][last]) : std::nullopt);
    if (step % 16 == 0) {
      // Every slot is walked, not just the edited one, since a write leaking through a shared node
      // shows up in another vector.
      for (std::size_t k = 0; k < kSlots; ++k) expect_matches(vs[k], ms[k]);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(VersionVector, ByteForm) {
  EXPECT_EQ(VersionVector().encode(), (Bytes{0}));
  // Peer 300 takes two varint bytes: its low seven bits, 44, with the continuation bit give 0xAC,
  // and 300 >> 7 gives 2. The counter -1 is zigzag 1.
  EXPECT_EQ((VersionVector{{300, -1}}.encode()), (Bytes{1, 0xAC, 0x02, 1}));
  auto empty = VersionVector::decode(Bytes{0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  VersionVector v{{1, 5}, {18446744073709551615ULL, 2147483647}, {9, -7}};
  auto back = VersionVector::decode(v.encode());
  ASSERT_TRUE(back);
  // `==` would be too weak here, as losing the entry with -7 would still compare equal.
  EXPECT_TRUE(back->same_entries(v));

  // A repeated peer keeps its last value.
  auto dup = VersionVector::decode(Bytes{2, 1, 2, 1, 8});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->get(1), 4);

  // A million entries claimed, three bytes given: an unexpected end, and no
  // room reserved for the claim.
  Bytes huge{0xC0, 0x84, 0x3D, 1, 2};
  // The count reads 64 + 4 * 128 + 61 * 16384 = 1000000. The last two bytes form one whole entry,
  // so reading fails at the second peer.
  auto r = VersionVector::decode(huge);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unexpected end"), std::string::npos);
  // A counter whose fifth byte carries more than 32 bits.
  EXPECT_FALSE(VersionVector::decode(Bytes{1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}));
}

TEST(VersionVector, EqualVersionsGiveEqualBytesInPeerOrder) {
  // The same entries reached in opposite orders sit in different map orders.
  VersionVector up, down;
  for (PeerID p = 1; p <= 64; ++p) up.insert(p * 0x9E3779B97F4A7C15ULL, static_cast<Counter>(p));
  for (PeerID p = 64; p >= 1; --p) down.insert(p * 0x9E3779B97F4A7C15ULL, static_cast<Counter>(p));
  ASSERT_EQ(up, down);
  EXPECT_EQ(up.encode(), down.encode());
  const auto bytes = up.encode();
  support::record::Reader r(bytes);
  ASSERT_EQ(*r.usize(), 64u);
  PeerID prev = 0;
  for (int i = 0; i < 64; ++i) {
    const PeerID peer = *r.u64();
    // Strictly ascending peers show both the order and the absence of repeats. Starting from 0
    // works because none of these products is 0.
    EXPECT_LT(prev, peer);
    prev = peer;
    ASSERT_TRUE(r.i32());
  }
}

TEST(VersionVector, PeersChosenForAnUnseededHashDoNotShareABucket) {
  // Peers whose products with the hash's multiplier are all multiples of
  // the bucket count: an unseeded multiply-and-rotate hash puts every one
  // of them in bucket 0.
  constexpr std::uint64_t kMultiplier = 0x517cc1b727220a95ULL;
  std::uint64_t inverse = kMultiplier;
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMultiplier * inverse;
  ASSERT_EQ(kMultiplier * inverse, 1u);
  // The version's hash, in a map that has buckets to count.
  std::unordered_map<PeerID, Counter, PeerHash> map;
  // Reserving first fixes the bucket count, from which the peers below are computed; a rehash
  // would spoil the construction, so the count is checked again after the inserts.
  map.reserve(20000);
  const std::uint64_t buckets = map.bucket_count();
  for (std::uint64_t i = 1; i <= 20000; ++i) map[i * buckets * inverse] = 1;
  ASSERT_EQ(map.bucket_count(), buckets);
  std::size_t worst = 0;
  for (std::size_t b = 0; b < buckets; ++b) worst = std::max(worst, map.bucket_size(b));
  // There are at least as many buckets as peers, so a good spread averages one or fewer per
  // bucket, against 20000 in one for the hash described above.
  EXPECT_LT(worst, 16u);
}

TEST(VersionVector, DecodeSurvivesMutatedInput) {
  VersionVector v{{1, 5}, {2, 9}, {1234567, 77}};
  const Bytes good = v.encode();
  std::mt19937 rng(7);
  // Nothing is asserted about the results, as some mutations still decode; the test is that both
  // decoders return on each input.
  for (int i = 0; i < 3000; ++i) {
    Bytes b = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: b.resize(rng() % (b.size() + 1)); break;
        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng()));
      }
      // Truncation can empty the buffer, and the next edit takes a remainder by its size, so one
      // byte is put back.
      if (b.empty()) b.push_back(static_cast<std::uint8_t>(rng()));
    }
    (void)VersionVector::decode(b);
    (void)Frontiers::decode(b);
  }
}

TEST(VersionVector, DebugText) {
  EXPECT_EQ((VersionVector{{1, 2}}.debug()), "VersionVector({1: 2})");
  EXPECT_EQ((VersionVector{{1, 2}}.debug(true)), "VersionVector(\n    {\n        1: 2,\n    },\n)");
}

TEST(ImVersionVector, PersistentCopiesAndRoundTrip) {
  VersionVector vv;
  for (PeerID p = 0; p < 2000; ++p) vv.insert(p * 0x9E3779B97F4A7C15ULL, static_cast<Counter>(p));
  auto im = ImVersionVector::from_vv(vv);
  EXPECT_EQ(im.size(), vv.size());
  EXPECT_TRUE(im.to_vv().same_entries(vv));

  ImVersionVector copy = im;
  copy.insert(42, 7);
  copy.insert(0, 99);  // peer 0 is in both; only the copy changes
  // Peer 0 was inserted with counter 0, so this reads a stored zero; an absent peer would give no
  // value, as 42 does below.
  EXPECT_EQ(im.get(0), 0);
  EXPECT_EQ(copy.get(0), 99);
  EXPECT_FALSE(im.get(42));
  EXPECT_EQ(copy.size(), im.size() + 1);

  ImVersionVector small = ImVersionVector::from_vv(VersionVector{{1, 3}});
  EXPECT_TRUE(small.includes_id({1, 2}));
  EXPECT_FALSE(small.includes_id({1, 3}));
  EXPECT_FALSE(small.includes_id({1, -1}));
  EXPECT_FALSE(ImVersionVector().includes_id({1, 0}));
}

// Equality walks the two tries' shapes, so a trie reached by insertions
// and erasures in any order must have the shape of one built from what is
// left; a copy taken on the way keeps what it held.
TEST(PeerTrie, ErasuresInAnyOrderLeaveTheShapeOfWhatIsLeft) {
  std::mt19937_64 rng(7);
  std::vector<PeerID> peers;
  for (int i = 0; i < 3000; ++i) peers.push_back(rng());
  PeerTrie all;
  for (PeerID p : peers) EXPECT_TRUE(all.insert(p, static_cast<Counter>(p % 1000)));
  // Inserting a held peer returns false yet still sets the counter, so both `all` and the copy
  // taken below read 5.
  EXPECT_FALSE(all.insert(peers[0], 5));
  EXPECT_EQ(all.size(), peers.size());
  const PeerTrie kept = all;

  std::vector<PeerID> gone(peers.begin(), peers.begin() + 2990);
  std::shuffle(gone.begin(), gone.end(), rng);
  PeerTrie rest = all;
  for (PeerID p : gone) EXPECT_TRUE(rest.erase(p));
  EXPECT_FALSE(rest.erase(gone[0]));
  PeerTrie fresh;
  // Inserts just the ten peers not erased, last first, so `fresh` shares no nodes with `rest` and
  // their equality has to come from matching shapes.
  for (auto it = peers.rbegin(); it != peers.rend() - 2990; ++it) fresh.insert(*it, static_cast<Counter>(*it % 1000));
  EXPECT_EQ(rest.size(), 10u);
  EXPECT_TRUE(rest == fresh);
  EXPECT_FALSE(rest == all);
  fresh.insert(peers.back(), -1);
  EXPECT_FALSE(rest == fresh);

  EXPECT_EQ(all.get(peers[0]), 5);
  EXPECT_EQ(kept.get(peers[0]), 5);
  EXPECT_EQ(kept.size(), peers.size());
  EXPECT_EQ(kept.get(gone[1]), static_cast<Counter>(gone[1] % 1000));
  EXPECT_FALSE(rest.get(gone[1]));
  // Most of these peers are already gone and their erasure changes nothing; removing the last one
  // held must leave a null root, which is what `empty` tests.
  for (PeerID p : peers) rest.erase(p);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(rest == PeerTrie());
}

}  // namespace
}  // namespace vesk_internal
