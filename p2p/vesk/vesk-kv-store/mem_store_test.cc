/*
 * Tests a layered key-value store whose recent writes sit in memory above a stack of immutable
 * tables. An export folds the layers into one table and returns its bytes, and an import puts
 * another store's bytes on top, so a test can write, export, import into a second store and read
 * back through lookups and scans. Entry, table and size counts show which layer holds what. A
 * randomised test at the end runs the same operations against a std::map and demands equal
 * answers.
 */
#include "vesk-kv-store/mem_store.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "vesk-kv-store/testing/table_fixture.h"

namespace vesk_kv_store {
namespace {

using namespace vesk_kv_store::testing;

std::optional<std::string> get(const MemKvStore& s, std::string_view key) {
  auto v = s.get(bytes(key)).value();
  if (!v) return std::nullopt;
  return text(*v);
}

void set(MemKvStore& s, std::string_view k, std::string_view v) { s.set(bytes(k), shared(v)); }

std::vector<std::string> keys(const MemKvStore& s, bool backward = false) {
  auto it = s.scan(Bound::unbounded(), Bound::unbounded()).value();
  std::vector<std::string> out;
  while (auto kv = (backward ? it->next_back() : it->next()).value()) out.push_back(text(kv->first));
  return out;
}

TEST(MemKvStore, ExportAndImportOfNothing) {
  MemKvStore s;
  EXPECT_TRUE(s.export_all().value().empty());
  EXPECT_TRUE(s.import_all(SharedBytes()));
  EXPECT_EQ(s.table_count(), 0u);
  // Markers for keys no table holds export nothing and stay.
  EXPECT_FALSE(s.remove(bytes("ghost")).value());
  EXPECT_TRUE(s.export_all().value().empty());
  EXPECT_EQ(s.mem_entries(), 1u);
  // A marker counts its key's length and nothing for the value: the five letters of ghost.
  EXPECT_EQ(s.size(), 5u);
}

TEST(MemKvStore, RepeatedExportReturnsTheSameBytes) {
  MemKvStore s;
  set(s, "a", "1");
  set(s, "b", "2");
  const auto first = s.export_all().value();
  const auto second = s.export_all().value();
  // The first export turned the memory writes into one table, and with nothing written since, the
  // second hands back that table's storage rather than an equal copy.
  EXPECT_TRUE(first.shares_with(second));
  EXPECT_EQ(s.table_count(), 1u);
  EXPECT_EQ(s.mem_entries(), 0u);

  // Removing one key: the next export holds only the other.
  EXPECT_EQ(s.remove(bytes("a")).value(), shared("1"));
  EXPECT_EQ(get(s, "a"), std::nullopt);
  const auto third = s.export_all().value();
  MemKvStore fresh;
  ASSERT_TRUE(fresh.import_all(third));
  EXPECT_EQ(keys(fresh), (std::vector<std::string>{"b"}));
  EXPECT_EQ(get(s, "a"), std::nullopt);

  // Removing the last key: nothing to write, so the store keeps its table
  // and the marker.
  ASSERT_TRUE(s.remove(bytes("b")).value());
  EXPECT_TRUE(s.export_all().value().empty());
  EXPECT_EQ(s.table_count(), 1u);
  // Dropping the marker here would bring b back, since the kept table still holds it.
  EXPECT_EQ(s.mem_entries(), 1u);
  EXPECT_EQ(get(s, "b"), std::nullopt);
}

// Both the table and memory hold k before the removal. Erasing just the memory entry would let the
// old value show through again, so the removal has to leave a marker, and lookups, scans and
// counts have to honour it.
TEST(MemKvStore, DeletionHidesOlderTables) {
  MemKvStore base;
  set(base, "k", "old");
  set(base, "z", "keep");
  MemKvStore s;
  ASSERT_TRUE(s.import_all(base.export_all().value()));
  set(s, "k", "new");
  ASSERT_TRUE(s.remove(bytes("k")).value());
  EXPECT_EQ(get(s, "k"), std::nullopt);
  EXPECT_FALSE(s.contains_key(bytes("k")).value());
  EXPECT_EQ(keys(s), (std::vector<std::string>{"z"}));
  EXPECT_EQ(s.len().value(), 1u);
  EXPECT_FALSE(s.is_empty().value());
}

TEST(MemKvStore, EmptyKeysAreIgnored) {
  MemKvStore s;
  s.set({}, shared("v"));
  EXPECT_EQ(s.mem_entries(), 0u);
  EXPECT_FALSE(s.contains_key({}).value());
  EXPECT_FALSE(s.remove({}).value());
  EXPECT_EQ(s.mem_entries(), 0u);
  // An absent key would match an expected nullopt, so false here shows that the empty key itself
  // is refused.
  EXPECT_FALSE(s.compare_and_swap({}, std::nullopt, shared("v")).value());
  EXPECT_TRUE(s.is_empty().value());
}

TEST(MemKvStore, CompareAndSwap) {
  MemKvStore s;
  const Bytes one = bytes("1");
  const Bytes two = bytes("2");
  EXPECT_TRUE(s.compare_and_swap(bytes("k"), std::nullopt, shared("1")).value());  // never written
  EXPECT_FALSE(s.compare_and_swap(bytes("k"), std::nullopt, shared("x")).value());  // has a value
  EXPECT_FALSE(s.compare_and_swap(bytes("k"), ByteView(two), shared("x")).value());
  EXPECT_TRUE(s.compare_and_swap(bytes("k"), ByteView(one), shared("2")).value());
  EXPECT_EQ(get(s, "k"), "2");
  ASSERT_TRUE(s.remove(bytes("k")).value());
  // A deleted key no longer matches its last value. To the comparison it is the same as a key
  // never written, which is why the next swap expects nullopt and succeeds.
  EXPECT_FALSE(s.compare_and_swap(bytes("k"), ByteView(two), shared("x")).value());  // deleted
  EXPECT_TRUE(s.compare_and_swap(bytes("k"), std::nullopt, shared("3")).value());
  EXPECT_EQ(get(s, "k"), "3");
}

TEST(MemKvStore, NewestLayerWins) {
  // The tables share k and add one key of their own, so a scan shows both the override and the
  // keys that pass through from below.
  auto table = [](std::string_view v) {
    MemKvStore t;
    set(t, "k", v);
    set(t, std::string("only-") + std::string(v), "x");
    return t.export_all().value();
  };
  MemKvStore s;
  ASSERT_TRUE(s.import_all(table("first")));
  ASSERT_TRUE(s.import_all(table("second")));
  EXPECT_EQ(get(s, "k"), "second");
  auto it = s.scan(Bound::included(shared("k")), Bound::included(shared("k"))).value();
  EXPECT_EQ(text(it->next().value()->second), "second");
  EXPECT_EQ(keys(s), (std::vector<std::string>{"k", "only-first", "only-second"}));
  MemKvStore merged;
  ASSERT_TRUE(merged.import_all(s.export_all().value()));
  EXPECT_EQ(get(merged, "k"), "second");
  set(s, "k", "memory");
  EXPECT_EQ(get(s, "k"), "memory");
}

TEST(MemKvStore, ImportFailuresLeaveTheStoreAsItWas) {
  MemKvStore src;
  set(src, "a", "1");
  const auto exported = src.export_all().value();
  Bytes corrupt(exported.begin(), exported.end());
  // The header takes bytes 0 to 4, so byte 6 lies in the first block's body. The metas and their
  // checksum stay intact, which is why the unchecked import further down still succeeds.
  corrupt[6] ^= 0x40;
  MemKvStore s;
  auto r = s.import_all(SharedBytes(Bytes(corrupt)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Decode error: Checksum mismatch. The data is corrupted.");
  // Eight bytes are below the nine-byte minimum, so the length error comes before the wrong magic
  // number is noticed.
  EXPECT_EQ(s.import_all(shared("VESX....")).error(), "Decode error: (Invalid sstable bytes)");
  EXPECT_EQ(s.table_count(), 0u);
  // Unchecked, the table is taken, and the damage is reported when read.
  ASSERT_TRUE(s.import_all_unchecked(SharedBytes(Bytes(corrupt))));
  EXPECT_FALSE(s.get(bytes("a")));
  EXPECT_FALSE(s.scan(Bound::unbounded(), Bound::unbounded()));
  // Alone and untouched, the table is handed back as it came; merged with a
  // write, its damage stops the export and the store keeps its layers.
  EXPECT_TRUE(s.export_all());
  set(s, "b", "2");
  EXPECT_FALSE(s.export_all());
  EXPECT_EQ(s.table_count(), 1u);
  EXPECT_EQ(s.mem_entries(), 1u);
}

TEST(MemKvStore, SizeCountsMarkersAndTables) {
  MemKvStore s;
  set(s, "ab", "xyz");
  EXPECT_EQ(s.size(), 5u);
  ASSERT_FALSE(s.remove(bytes("absent")).value());
  // Five bytes for ab and xyz plus the six letters of absent, whose marker is counted although the
  // key was never there.
  EXPECT_EQ(s.size(), 11u);
  const auto bytes_out = s.export_all().value();
  // The export drops the marker and empties memory, leaving the table's bytes as the whole size.
  EXPECT_EQ(s.size(), bytes_out.size());
}

// One key is in a table and one in memory when the clone is taken, so both kinds of layer are
// checked for writes leaking in either direction.
TEST(MemKvStore, CloneIsIndependent) {
  MemKvStore s;
  set(s, "a", "1");
  ASSERT_TRUE(s.export_all());
  set(s, "b", "2");
  auto handle = s.clone_store();
  std::lock_guard lock(handle->mutex);
  auto& c = *handle->store;
  c.set(bytes("c"), shared("3"));
  s.set(bytes("a"), shared("changed"));
  EXPECT_EQ(get(s, "c"), std::nullopt);
  EXPECT_EQ(text(*c.get(bytes("a")).value()), "1");
  EXPECT_EQ(text(*c.get(bytes("b")).value()), "2");
  EXPECT_NE(s.debug().find("MemKvStore { mem_table: {b\"a\": b\"changed\", b\"b\": b\"2\"}"), std::string::npos) << s.debug();
  EXPECT_NE(s.debug().find("block_size: 4096, compression_type: LZ4, should_encode_none: false }"), std::string::npos);
}

TEST(MemKvStore, ExportCopiesUntouchedBlocksFromTheirStoredBytes) {
  MemKvStore s;
  // Each entry has a 5-byte key and a 40-byte value, 13,500 bytes in all against the default
  // 4096-byte block size, which gives the several blocks the test needs.
  for (int i = 0; i < 300; ++i) set(s, fmt::format("k{:04}", i), std::string(40, static_cast<char>('a' + i % 26)));
  const auto first = s.export_all().value();
  auto table = SsTable::import_all_with(first, true).value();
  ASSERT_GT(table->block_count(), 2u);
  set(s, "z", "after everything");
  const auto second = s.export_all().value();
  auto table2 = SsTable::import_all_with(second, true).value();
  // Every block but the last is the same bytes at the same place.
  const std::size_t end = table->meta()[table->block_count() - 1].offset;
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(end), second.begin()));
  EXPECT_EQ(text(*table2->get(bytes("z")).value()), "after everything");
}

using Model = std::map<std::string, std::string>;

// The length is drawn first, so about one key in five is a single letter out of five. Such a small
// pool makes overwrites, removals and lookups hit existing keys often.
std::string random_key(std::mt19937_64& rng) {
  std::string k(1 + rng() % 5, 'a');
  for (auto& c : k) c = static_cast<char>('a' + rng() % 5);
  return k;
}

// Random writes, exports, imports of other stores' exports and scans with
// random bounds read from both ends, against a std::map.
TEST(MemKvStore, LayersAgreeWithAMapModel) {
  std::mt19937_64 rng(20108);
  for (int round = 0; round < 24; ++round) {
    MemKvStoreOptions options;
    options.block_size = 64 + rng() % 300;
    options.compression_type = rng() % 2 ? CompressionType::LZ4 : CompressionType::None;
    options.should_encode_none = round % 4 == 3;
    MemKvStore s(options);
    Model model;
    for (int step = 0; step < 300; ++step) {
      const auto op = rng() % 100;
      const std::string k = random_key(rng);
      if (op < 45) {
        // One draw in ten allows lengths up to 400, which can exceed the block size; the rest stay
        // within 8. The length is never 0, because an empty value would stand for a deletion.
        const std::string v(1 + rng() % (rng() % 10 == 0 ? 400 : 8), static_cast<char>('A' + rng() % 26));
        set(s, k, v);
        model[k] = v;
      } else if (op < 65) {
        auto prev = s.remove(bytes(k)).value();
        auto m = model.find(k);
        ASSERT_EQ(prev.has_value(), m != model.end());
        if (m != model.end()) {
          EXPECT_EQ(text(*prev), m->second);
          model.erase(m);
        }
      } else if (op < 70) {
        ASSERT_TRUE(s.export_all());
      } else if (op < 75) {
        // A table from elsewhere on top: its keys win over everything below.
        MemKvStore other(options);
        Model added;
        for (int i = 0; i < 10; ++i) added[random_key(rng)] = std::string(1 + rng() % 5, 'i');
        for (const auto& [ak, av] : added) set(other, ak, av);
        ASSERT_TRUE(s.export_all());  // put the memory writes under the import
        ASSERT_TRUE(s.import_all(other.export_all().value()));
        for (const auto& [ak, av] : added) model[ak] = av;
      } else if (op < 90) {
        auto g = s.get(bytes(k)).value();
        auto m = model.find(k);
        ASSERT_EQ(g.has_value(), m != model.end()) << k;
        if (g) {
          EXPECT_EQ(text(*g), m->second);
        }
        EXPECT_EQ(s.contains_key(bytes(k)).value(), m != model.end());
      } else {
        std::string a = random_key(rng);
        std::string b = random_key(rng);
        if (b < a) std::swap(a, b);
        const int sk = static_cast<int>(rng() % 3);
        const int ek = static_cast<int>(rng() % 3);
        const Bound start = sk == 2 ? Bound::unbounded() : sk == 0 ? Bound::included(shared(a)) : Bound::excluded(shared(a));
        const Bound end = ek == 2 ? Bound::unbounded() : ek == 0 ? Bound::included(shared(b)) : Bound::excluded(shared(b));
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& [mk, mv] : model) {
          if (sk == 0 && mk < a) continue;
          if (sk == 1 && mk <= a) continue;
          if (ek == 0 && mk > b) continue;
          if (ek == 1 && mk >= b) continue;
          want.emplace_back(mk, mv);
        }
        auto it = s.scan(start, end).value();
        // lo and hi enclose the pairs not yet returned. With three wanted pairs, reading front,
        // back, front takes indices 0, 2 and 1 and leaves lo and hi both at 2.
        std::size_t lo = 0;
        std::size_t hi = want.size();
        for (;;) {
          const bool front = rng() % 2 == 0;
          auto kv = (front ? it->next() : it->next_back()).value();
          if (!kv) break;
          // A surplus or repeated pair fails here, before it could index past the window.
          ASSERT_LT(lo, hi);
          const auto& w = front ? want[lo++] : want[--hi];
          ASSERT_EQ(text(kv->first), w.first);
          ASSERT_EQ(text(kv->second), w.second);
        }
        ASSERT_EQ(lo, hi);
      }
    }
    EXPECT_EQ(s.len().value(), model.size());
    EXPECT_EQ(keys(s).size(), model.size());
    auto back = keys(s, true);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, keys(s));
    // The final export, read by a fresh store, holds exactly the model.
    MemKvStore fresh;
    ASSERT_TRUE(fresh.import_all(s.export_all().value()));
    Model got;
    auto it = fresh.scan(Bound::unbounded(), Bound::unbounded()).value();
    while (auto kv = it->next().value()) got[text(kv->first)] = text(kv->second);
    EXPECT_EQ(got, model);
  }
}

}  // namespace
}  // namespace vesk_kv_store
