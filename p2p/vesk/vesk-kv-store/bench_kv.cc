// bench-kv: column encode/decode speed of the columnar codec, and point
// lookups in a sorted table of one million keys (cold: a freshly imported
// table whose blocks are decoded on first use; warm: a working set that the
// block cache holds), beside LMDB on the same keys.
#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "strevel/columnar.h"
#include "vesk-kv-store/mem_store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeys = 1'000'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One synthetic row; each field goes through the column codec named for it below.
struct OpRow {
  std::uint64_t counter = 0;
  std::uint32_t peer = 0;
  std::uint64_t len = 0;
  bool deleted = false;
  std::uint64_t value = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&OpRow::counter>, strevel::RleColumn<&OpRow::peer>,
                                   strevel::RleColumn<&OpRow::len>, strevel::BoolRleColumn<&OpRow::deleted>,
                                   strevel::GenericColumn<&OpRow::value>>;
};

std::string key_of(int i) { return fmt::format("key{:08}", i); }

void bench_columns() {
  // The fixed seed gives every run the same rows, so the figures of two runs can be compared.
  std::mt19937_64 rng(1);
  std::vector<OpRow> rows(kKeys);
  std::uint64_t counter = 0;
  for (auto& r : rows) {
    // Steps of 1 or 2 keep the counters strictly increasing, with small deltas for the delta
    // column.
    counter += 1 + rng() % 2;
    r.counter = counter;
    // Three rows in four get peer 0 outright and the rest draw from 0 to 7, so long runs of equal
    // peers are common.
    r.peer = static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() % 8 : 0);
    r.len = rng() % 10 == 0 ? rng() % 100 : 1;
    r.deleted = rng() % 16 == 0;
    r.value = rng() % 1000;
  }
  // Counts the fields' own widths, 29 bytes a row and so 29 MB in total, leaving out the struct's
  // padding. Both speeds refer to this plain size, not to the encoded one.
  const double mb = static_cast<double>(rows.size() * (8 + 4 + 8 + 1 + 8)) / 1e6;
  auto t = Clock::now();
  strevel::Bytes bytes;
  for (int i = 0; i < 3; ++i) bytes = strevel::to_vec<OpRow>(rows);
  const double enc = seconds_since(t) / 3;
  t = Clock::now();
  std::size_t n = 0;
  // Adding up the row counts uses each decoded result, and the total is checked once the clock has
  // been read.
  for (int i = 0; i < 3; ++i) n += strevel::from_bytes<OpRow>(bytes).value().size();
  const double dec = seconds_since(t) / 3;
  if (n != 3 * rows.size()) std::abort();
  fmt::print("column encode: {:.1f} MB/s\n", mb / enc);
  fmt::print("column decode: {:.1f} MB/s\n", mb / dec);
  fmt::print("column bytes per row: {:.2f} B\n", static_cast<double>(bytes.size()) / static_cast<double>(rows.size()));
}

// Indices are drawn with repetition, so a key can occur more than once. The same seed yields the
// same list.
std::vector<int> random_indices(int count, int range, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> out(static_cast<std::size_t>(count));
  for (auto& i : out) i = static_cast<int>(rng() % static_cast<std::uint64_t>(range));
  return out;
}

void bench_table(const std::vector<int>& cold_keys, const std::vector<int>& warm_keys) {
  vesk_kv_store::MemKvStore store;
  // The zero-padded numbers make bytewise key order equal numeric order. Each value is 16 copies
  // of the index's low byte, so keys 1 and 257 hold equal values.
  for (int i = 0; i < kKeys; ++i) {
    const auto k = key_of(i);
    store.set(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()),
              support::SharedBytes(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i))));
  }
  // Filling the store is left out of the timing; only the export is measured.
  auto t = Clock::now();
  const auto bytes = store.export_all().value();
  fmt::print("table export: {:.2f} s for {} keys ({:.1f} MB)\n", seconds_since(t), kKeys,
             static_cast<double>(bytes.size()) / 1e6);

  // Building the key string is part of the timed work, here as in the LMDB loop, so both sides
  // carry that cost. Every key looked up was stored, so a miss means a broken table and aborts the
  // run.
  auto lookup_rate = [&](const vesk_kv_store::SsTable& table, const std::vector<int>& keys) {
    const auto start = Clock::now();
    std::size_t found = 0;
    for (int i : keys) {
      const auto k = key_of(i);
      found += table.get(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size())).value().has_value();
    }
    if (found != keys.size()) std::abort();
    return static_cast<double>(keys.size()) / seconds_since(start);
  };
  // Cold: every run on a fresh import, keys spread over the whole table.
  auto cold_table = vesk_kv_store::SsTable::import_all_with(bytes, true).value();
  fmt::print("table lookups cold: {:.0f} lookups/s\n", lookup_rate(*cold_table, cold_keys));
  // Warm: keys within the first 20,000, whose blocks the cache holds.
  auto warm_table = vesk_kv_store::SsTable::import_all_with(bytes, true).value();
  (void)lookup_rate(*warm_table, warm_keys);
  // The pass before this one looked up the same keys and its rate was dropped, so first-use
  // decoding stays out of this figure.
  fmt::print("table lookups warm: {:.0f} lookups/s\n", lookup_rate(*warm_table, warm_keys));
}

// LMDB calls return 0 on success. Any other code prints its message and ends the program with
// status 1.
void check(int rc, const char* what) {
  if (rc != 0) {
    fmt::print(stderr, "{}: {}\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

void bench_lmdb(const std::vector<int>& cold_keys, const std::vector<int>& warm_keys) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/bench-kv-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  MDB_env* env = nullptr;
  check(mdb_env_create(&env), "mdb_env_create");
  // The map size is the upper limit of the database, here 1 GiB; a load that outgrew it would fail
  // in mdb_put.
  check(mdb_env_set_mapsize(env, std::size_t{1} << 30), "mdb_env_set_mapsize");
  // MDB_NOSYNC skips the flush to disk at commit, so the load time does not include waiting for
  // the device.
  check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0600), "mdb_env_open");
  MDB_dbi dbi;
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
  std::vector<std::uint8_t> value(16);
  auto t = Clock::now();
  for (int i = 0; i < kKeys; ++i) {
    auto k = key_of(i);
    std::fill(value.begin(), value.end(), static_cast<std::uint8_t>(i));
    MDB_val kv{k.size(), k.data()};
    MDB_val vv{value.size(), value.data()};
    // MDB_APPEND puts each key at the end without searching for its place and fails if keys arrive
    // out of order. The ascending, zero-padded keys meet that condition.
    check(mdb_put(txn, dbi, &kv, &vv, MDB_APPEND), "mdb_put");
  }
  // All keys go in through this one transaction. Its commit also makes the database handle usable
  // by the read transactions below.
  check(mdb_txn_commit(txn), "mdb_txn_commit");
  fmt::print("lmdb load: {:.2f} s for {} keys\n", seconds_since(t), kKeys);

  auto lookup_rate = [&](const std::vector<int>& keys) {
    MDB_txn* r = nullptr;
    // One read transaction serves the whole pass and is opened before the clock starts, so its
    // setup is not counted.
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &r), "mdb_txn_begin");
    const auto start = Clock::now();
    for (int i : keys) {
      auto k = key_of(i);
      MDB_val kv{k.size(), k.data()};
      MDB_val vv;
      // A key that is not found is a nonzero code as well, so a miss ends the run.
      check(mdb_get(r, dbi, &kv, &vv), "mdb_get");
    }
    const double rate = static_cast<double>(keys.size()) / seconds_since(start);
    mdb_txn_abort(r);
    return rate;
  };
  // LMDB reads through the page cache, which the load has just filled: its
  // spread-out figure is the counterpart of the table's cold one.
  fmt::print("lmdb lookups spread: {:.0f} lookups/s\n", lookup_rate(cold_keys));
  fmt::print("lmdb lookups warm: {:.0f} lookups/s\n", lookup_rate(warm_keys));
  mdb_env_close(env);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  bench_columns();
  const auto cold_keys = random_indices(200'000, kKeys, 2);
  // 500,000 lookups over 20,000 keys come to about 25 per key, so nearly all of them repeat an
  // earlier one. Both benchmarks get the same lists.
  const auto warm_keys = random_indices(500'000, 20'000, 3);
  bench_table(cold_keys, warm_keys);
  bench_lmdb(cold_keys, warm_keys);
  return 0;
}
