// Seeded random mutations of valid tables, read for a bounded time with and
// without checksum verification: import, lookups and scans from both ends
// must return values or errors, never crash or read outside the input.
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "support/testing/mutate_bytes.h"
#include "vesk-kv-store/mem_store.h"
#include "vesk-kv-store/testing/table_fixture.h"

namespace vesk_kv_store {
namespace {

using namespace vesk_kv_store::testing;

Bytes mutate(Bytes b, std::mt19937_64& rng) {
  return support::testing::mutate_bytes(std::move(b), rng, support::testing::VarintRuns::No);
}

// Keeps the meta section's checksum right after a mutation, so that the
// mutated metas and blocks get past import and reach the block decoder.
void reseal(Bytes& b) {
  if (b.size() < 17) return;
  const std::size_t m = b[b.size() - 4] | b[b.size() - 3] << 8 | b[b.size() - 2] << 16 | std::size_t{b[b.size() - 1]} << 24;
  if (m + 4 > b.size() - 8) return;
  const auto sum = checksum(ByteView(b).subspan(m + 4, b.size() - 8 - (m + 4)));
  for (int i = 0; i < 4; ++i) b[b.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

void read_everything(const std::shared_ptr<const SsTable>& t) {
  for (const char* k : {"k0001", "k0150", "zzz", "a"}) (void)t->get(bytes(k));
  if (auto it = SsTableIter::new_scan(t, Bound::unbounded(), Bound::unbounded())) {
    for (int i = 0; i < 2000; ++i) {
      auto kv = i % 3 == 0 ? it->next_back() : it->next();
      if (!kv || !*kv) break;
    }
  }
  if (auto it = SsTableIter::new_scan(t, Bound::excluded(shared("k0100")), Bound::included(shared("k0200")))) {
    while (true) {
      auto kv = it->next();
      if (!kv || !*kv) break;
    }
  }
}

TEST(Mutation, TablesFromOtherDevices) {
  std::vector<Bytes> corpus;
  for (auto c : {CompressionType::None, CompressionType::LZ4}) {
    MemKvStore s({.block_size = 256, .compression_type = c, .should_encode_none = true});
    for (int i = 0; i < 300; i += 1 + i % 3) {
      const std::size_t len = i % 50 == 0 ? 700 : i % 7;
      s.set(bytes(fmt::format("k{:04}", i)), SharedBytes(Bytes(len, static_cast<std::uint8_t>(i))));
    }
    auto b = s.export_all().value();
    corpus.emplace_back(b.begin(), b.end());
  }
  std::mt19937_64 rng(0x55ab1e);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  int imported = 0;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
    Bytes b = mutate(corpus[rng() % corpus.size()], rng);
    if (rng() % 2) reseal(b);
    for (bool verify : {true, false}) {
      auto t = SsTable::import_all_with(SharedBytes(Bytes(b)), verify);
      if (!t) continue;
      ++imported;
      read_everything(*t);
    }
  }
  EXPECT_GT(imported, 0);
}

}  // namespace
}  // namespace vesk_kv_store
