// The change store under a typing history: inserting changes (with block
// cutting), writing the store's image, importing it lazily, and looking
// changes up by id and by Lamport timestamp in the reloaded store.
#include <chrono>
#include <cstdio>
#include <string>

#include "vesk-internal/store/change_store.h"

using namespace vesk_internal;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr int kChanges = 100000;
  SharedArena arena;
  auto text =
      arena.register_container(ContainerID::new_root("text", vesk_common::ContainerType::Text));
  auto map =
      arena.register_container(ContainerID::new_root("meta", vesk_common::ContainerType::Map));
  // Both stores use this cell. At 0 seconds, time stamps that differ by 1 are already too far
  // apart to merge.
  auto interval = std::make_shared<std::atomic<std::int64_t>>(0);
  ChangeStore store = ChangeStore::new_mem(arena, interval);
  VersionVector vv;
  Frontiers frontiers;

  auto t0 = std::chrono::steady_clock::now();
  Counter c = 0;
  for (int i = 0; i < kChanges; ++i) {
    Change ch;
    ch.id = {42, c};
    ch.lamport = static_cast<Lamport>(c);
    // Change i starts at counter 7 * i and depends on the last op of the one before: change 2
    // starts at 14 and depends on 13.
    if (i) ch.deps = Frontiers(ID{42, c - 1});
    ch.timestamp = 1700000000 + i;  // one second apart: no merging
    // The six characters take counters c to c + 5 and the map set below takes c + 6, so a change
    // spans seven counters and the history ends at 700000.
    ch.push_op(arena.inner_convert_op(
        ListOp{RawListInsertText{"hello ", 6, static_cast<std::uint32_t>(c)}}, c, text));
    ch.push_op(Op{c + 6, map, MapSet{"cursor", VeskValue::I64(c)}});
    c += 7;
    // Has to come before the insert, which moves the change away.
    frontiers.update_frontiers_on_new_change(ch.id_last(), ch.deps);
    store.insert_change_inner(std::move(ch), true, true, nullptr);
  }
  vv.insert(42, c);
  const double insert_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  auto image = store.encode_all(vv, frontiers);
  const double encode_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  // The new store gets an arena of its own, so it starts with none of the containers registered
  // above.
  ChangeStore loaded = ChangeStore::new_mem(SharedArena(), interval);
  if (!loaded.import_all(*image)) return 1;
  const double import_s = seconds_since(t0);

  constexpr int kLookups = 20000;
  t0 = std::chrono::steady_clock::now();
  // Sums the hits of both passes, so the full score is 40000.
  std::size_t found = 0;
  for (int i = 0; i < kLookups; ++i) {
    // Both the step and c are multiples of 7, so each lookup hits the first counter of a change: i
    // = 1 gives 55433, the start of change 7919.
    const Counter at = static_cast<Counter>((static_cast<std::int64_t>(i) * 7919 * 7) % c);
    found += loaded.get_change({42, at}).has_value();
  }
  const double by_id_us = seconds_since(t0) * 1e6 / kLookups;

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kLookups; ++i) {
    // Here the step is no multiple of 7, so lookups also land inside changes: i = 1 gives 104729,
    // two past the start at 104727. Blocks loaded by the pass above can be found in memory, which
    // shortens this timing.
    const auto at = static_cast<Lamport>((static_cast<std::int64_t>(i) * 104729) % c);
    found += loaded.get_change_by_lamport_lte(42, at).has_value();
  }
  const double by_lamport_us = seconds_since(t0) * 1e6 / kLookups;

  std::printf("changes: %d\n", kChanges);
  std::printf("insert: %.1f ms\n", insert_s * 1e3);
  std::printf("blocks: %zu\n", store.mem_block_count());
  std::printf("encode_all: %.1f ms\n", encode_s * 1e3);
  std::printf("encoded size: %zu bytes\n", image->size());
  std::printf("import_all: %.2f ms\n", import_s * 1e3);
  std::printf("get_change: %.2f us\n", by_id_us);
  std::printf("get_change_by_lamport_lte: %.2f us\n", by_lamport_us);
  std::printf("lamport lookups found: %zu of %d\n", found, 2 * kLookups);
  return 0;
}
