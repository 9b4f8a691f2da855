/*
 * Builds a small fixed history of three peers in a store fixture and returns its encoded bytes in
 * two forms: single values scanned from the key-value store, and whole images from the store's
 * encoders. Both functions start from build, so they describe the same changes.
 */
#include "fuzz/histories.h"

#include "vesk-internal/store/testing/store_fixture.h"

namespace vesk_fuzz {

using namespace vesk_internal;

namespace {

// Each change must follow the ones it depends on, and its numbers continue theirs: the 5000
// characters start at counter 5 and lamport 8, so they end at counter 5004 and the next change
// takes lamport 5008.
void build(testing::StoreFixture& f) {
  f.add(f.next_text(1, 0, "hello", 100));
  Change m = f.map_change({2, 0}, 5, Frontiers(ID{1, 4}), 3, 200);
  m.commit_msg = std::make_shared<const std::string>("two's first");
  f.add(std::move(m));
  f.add(f.text_change({1, 5}, 8, Frontiers::from_ids({{1, 4}, {2, 2}}), std::string(5000, 'x'), 5,
                      300));
  f.add(f.map_change({3, 0}, 5008, Frontiers::from_ids({{1, 5004}, {2, 2}}), 2, 400));
  f.add(f.next_text(1, 5010, "!", 500));
}

}  // namespace

std::vector<Bytes> history_blocks() {
  testing::StoreFixture f;
  build(f);
  // Must precede the scan, which reads the key-value store underneath.
  f.store.flush_and_compact(f.vv, f.frontiers);
  std::vector<Bytes> out;
  auto it = f.store.kv()->store->scan(vesk_kv_store::Bound::unbounded(),
                                      vesk_kv_store::Bound::unbounded());
  for (;;) {
    auto e = (*it)->next();
    if (!e || !*e) break;
    if ((*e)->first.size() == 12) out.emplace_back((*e)->second.begin(), (*e)->second.end());
  }
  return out;
}

std::vector<Bytes> history_images() {
  testing::StoreFixture f;
  build(f);
  std::vector<Bytes> out;
  auto full = f.store.encode_all(f.vv, f.frontiers);
  out.emplace_back(full->begin(), full->end());
  auto shallow = f.store.export_from(VersionVector{{1, 5}}, Frontiers(ID{1, 5}), f.vv, f.frontiers);
  out.emplace_back(shallow->begin(), shallow->end());
  testing::StoreFixture g;
  g.add(g.next_text(4, 0, "one peer", 7));
  auto small = g.store.encode_all(g.vv, g.frontiers);
  out.emplace_back(small->begin(), small->end());
  return out;
}

}  // namespace vesk_fuzz
