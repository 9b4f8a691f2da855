/*
 * Checks the range iterator over a sorted table against ranges worked out by hand and against an
 * ordered map. Tables are built from a map, written to bytes and imported again, so the scans run
 * on decoded data. The first test fixes the edge cases of the bounds, the second steps both ends
 * of a scan at random until they meet, and the third jumps from block to block. The random test
 * uses a fixed seed, so a failure repeats with the same round number.
 */
#include "vesk-kv-store/sstable_iter.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "vesk-kv-store/testing/table_fixture.h"

namespace vesk_kv_store {
namespace {

using namespace vesk_kv_store::testing;
using Model = std::map<std::string, std::string>;

std::shared_ptr<const SsTable> build(const Model& m, std::size_t block_size) {
  SsTableBuilder b(block_size, CompressionType::LZ4, false);
  for (const auto& [k, v] : m) b.add(shared(k), shared(v));
  // Read back from the bytes, as a table from another device would be.
  return SsTable::import_all_with(std::move(b).build()->data(), true).value();
}

// Maps 0, 1 or another number to a kind of bound; the key is dropped for an unbounded one.
Bound bound(int kind, const std::string& key) {
  if (kind == 0) return Bound::included(shared(key));
  if (kind == 1) return Bound::excluded(shared(key));
  return Bound::unbounded();
}

// The model's entries within the bounds, ascending.
std::vector<std::pair<std::string, std::string>> expected(const Model& m, const Bound& s, const Bound& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m) {
    const auto key = bytes(k);
    // The compare result is negative, zero or positive as the key sorts before, at or after the
    // bound, so an excluded bound also skips on zero.
    if (s.kind == Bound::Kind::Included && compare_bytes(key, s.key) < 0) continue;
    if (s.kind == Bound::Kind::Excluded && compare_bytes(key, s.key) <= 0) continue;
    if (e.kind == Bound::Kind::Included && compare_bytes(key, e.key) > 0) continue;
    if (e.kind == Bound::Kind::Excluded && compare_bytes(key, e.key) >= 0) continue;
    out.emplace_back(k, v);
  }
  return out;
}

std::string random_key(std::mt19937_64& rng) {
  // Few letters, varied lengths: many shared prefixes and prefix keys.
  std::string k(1 + rng() % 6, 'a');
  // Lengths run from 1 to 6 and letters from a to d, so there are 5,460 possible keys, and a
  // repeated key overwrites its value in the map.
  for (auto& c : k) c = static_cast<char>('a' + rng() % 4);
  return k;
}

TEST(SsTableIter, BoundsAtTheEdges) {
  const Model m{{"b", "1"}, {"d", "2"}, {"f", "3"}};
  const auto t = build(m, 4096);
  auto all = [&](const Bound& s, const Bound& e) {
    auto it = SsTableIter::new_scan(t, s, e).value();
    std::string keys;
    while (auto kv = it.next().value()) keys += text(kv->first);
    return keys;
  };
  EXPECT_EQ(all(Bound::excluded(shared("b")), Bound::unbounded()), "df");
  EXPECT_EQ(all(Bound::unbounded(), Bound::excluded(shared("f"))), "bd");
  EXPECT_EQ(all(Bound::included(shared("d")), Bound::included(shared("d"))), "d");
  EXPECT_EQ(all(Bound::included(shared("c")), Bound::included(shared("c"))), "");
  EXPECT_EQ(all(Bound::excluded(shared("d")), Bound::excluded(shared("d"))), "");
  EXPECT_EQ(all(Bound::included(shared("a")), Bound::included(shared("z"))), "bdf");
  EXPECT_EQ(all(Bound::included(shared("g")), Bound::unbounded()), "");
  EXPECT_EQ(all(Bound::unbounded(), Bound::excluded(shared("b"))), "");
}

TEST(SsTableIter, BothEndsAgreeWithAMapModel) {
  std::mt19937_64 rng(20140);
  for (int round = 0; round < 150; ++round) {
    Model m;
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      // Mostly small values, some large enough for blocks of their own.
      const std::size_t len = rng() % 20 == 0 ? 200 + rng() % 300 : 1 + rng() % 12;
      m[random_key(rng)] = std::string(len, static_cast<char>('A' + rng() % 26));
    }
    // Targets of 64 to 263 bytes against values of up to 499 let small shared blocks and large
    // ones mix in one table.
    const std::size_t block_size = 64 + rng() % 200;
    const auto t = build(m, block_size);
    for (int scan = 0; scan < 10; ++scan) {
      const Bound s = bound(static_cast<int>(rng() % 3), random_key(rng));
      Bound e = bound(static_cast<int>(rng() % 3), random_key(rng));
      if (s.kind != Bound::Kind::Unbounded && e.kind != Bound::Kind::Unbounded && compare_bytes(e.key, s.key) < 0) {
        e.key = s.key;  // an end before the start is outside the contract
      }
      const auto want = expected(m, s, e);
      auto it = SsTableIter::new_scan(t, s, e).value();
      // The entries not yet returned are want[lo, hi): a front step takes want[lo] and a back step
      // want[hi - 1], so the scan must end exactly when the two are equal.
      std::size_t lo = 0;
      std::size_t hi = want.size();
      // Interleave the two ends at random until they meet.
      for (;;) {
        const bool front = rng() % 2 == 0;
        // The peek has to come before the step, which moves the cursor past the peeked entry.
        auto peek = front ? it.peek_next_key() : it.peek_next_back_key();
        auto kv = (front ? it.next() : it.next_back()).value();
        if (!kv) {
          ASSERT_EQ(lo, hi) << "ended early, round " << round;
          ASSERT_FALSE(peek);
          break;
        }
        ASSERT_LT(lo, hi) << "read past the other end, round " << round;
        const auto& w = front ? want[lo++] : want[--hi];
        ASSERT_EQ(text(kv->first), w.first);
        ASSERT_EQ(text(kv->second), w.second);
        ASSERT_TRUE(peek && *peek == kv->first);
      }
      EXPECT_FALSE(it.next().value());
      EXPECT_FALSE(it.next_back().value());
    }
  }
}

TEST(SsTableIter, NextBlockSkipsTheRestOfTheBlock) {
  Model m;
  for (int i = 0; i < 100; ++i) m[fmt::format("k{:03}", i)] = "v";
  const auto t = build(m, 64);
  ASSERT_GT(t->block_count(), 3u);
  auto it = SsTableIter::new_scan(t, Bound::unbounded(), Bound::unbounded()).value();
  std::size_t blocks = 0;
  // Each pass drops what is left of a block, so a full walk counts the blocks of the table, and
  // the front block turns null after the last.
  while (auto b = it.front_block()) {
    EXPECT_EQ(*it.peek_next_key(), b->first_key());
    ++blocks;
    ASSERT_TRUE(it.next_block());
  }
  EXPECT_EQ(blocks, t->block_count());
  EXPECT_FALSE(it.next().value());
}

}  // namespace
}  // namespace vesk_kv_store
