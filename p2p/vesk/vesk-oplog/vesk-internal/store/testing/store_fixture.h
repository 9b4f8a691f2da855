// Builders of changes and histories for the change store's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk-internal/store/change_store.h"

namespace vesk_internal::testing {

struct StoreFixture {
  SharedArena arena;
  ContainerIdx text =
      arena.register_container(ContainerID::new_root("t", vesk_common::ContainerType::Text));
  ContainerIdx map =
      arena.register_container(ContainerID::new_root("m", vesk_common::ContainerType::Map));
  std::shared_ptr<std::atomic<std::int64_t>> interval =
      std::make_shared<std::atomic<std::int64_t>>(0);
  ChangeStore store = ChangeStore::new_mem(arena, interval);
  VersionVector vv;
  Frontiers frontiers;

  // One text insertion of `s` at text position `pos`.
  Change text_change(ID id, Lamport lamport, Frontiers deps, const std::string& s,
                     std::uint32_t pos = 0, std::int64_t ts = 0);
  // `n` map sets, one per counter.
  Change map_change(ID id, Lamport lamport, Frontiers deps, int n, std::int64_t ts = 0);
  // The next change of `peer`: continues its last counter and depends on it.
  Change next_text(PeerID peer, Lamport lamport, const std::string& s, std::int64_t ts = 0);

  // Inserts with split allowed, keeping vv and frontiers current.
  void add(Change c, bool split = true);
};

// The inserted text of a change made by text_change.
std::string text_of(const Change& c);

}  // namespace vesk_internal::testing
