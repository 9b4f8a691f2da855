// `InnerStore`: the states of all containers of one document, kept as
// entries of the state key-value store (key: the container id's bytes,
// value: the wrapper bytes) and, once touched, as wrappers in memory: loaded
// for good by an ensure or a mutable access, kept for a read only while the
// read decoded something (a value, within a bounded cache with second-chance
// eviction), or read ephemerally and dropped. `flush` writes every modified
// wrapper back; a deleted root whose value is cleared is removed instead.
//
// Damaged stored bytes give the wrapper's decode error to the operation that
// needed them. No lock of its own: its owner uses it under the document
// state's lock; the arena, the key-value store and the deleted-root set take
// their own locks briefly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/settings/configure.h"
#include "vesk-internal/state/container_wrapper.h"
#include "vesk-internal/state/kv_wrapper.h"
#include "vesk-internal/version/frontiers.h"

namespace vesk_internal {

enum class StoreLoadState : std::uint8_t { NothingLoaded = 0, RootsRegistered = 1, AllLoaded = 2 };

class InnerStore {
 public:
  // The key under which the frontiers of the stored states are kept.
  static constexpr std::uint8_t kFrontiersKey[2] = {'f', 'r'};

  InnerStore(SharedArena arena, Configure config, std::shared_ptr<std::atomic<std::uint64_t>> peer);

  const KvWrapper& kv() const { return kv_; }
  KvWrapper& kv() { return kv_; }
  StoreLoadState load_state() const { return load_state_; }
  DecodeContext decode_context() const {
    return {&config_, peer_->load(std::memory_order_relaxed), within_};
  }
  // The version the stored states are checked against while they are
  // decoded (none: not checked). The caller keeps it alive until it clears
  // it.
  void check_within(const VersionVector* vv) { within_ = vv; }

  // Loads the store from a state key-value export; the frontiers stored
  // under "fr", if any.
  VeskResult<std::optional<Frontiers>> decode(SharedBytes bytes);
  // Loads two exports into one store and takes every entry in at once,
  // recording each container's stored parent in the arena.
  VeskResult<void> decode_twice(SharedBytes first, SharedBytes second);
  // Every tree and movable-list container, held or stored, once each.
  VeskResult<std::vector<ContainerIdx>> tree_and_movable_list_idxs();
  void load_roots();
  VeskResult<void> load_all();

  VeskResult<void> ensure_container(ContainerIdx idx);
  VeskResult<ContainerWrapper*> get_or_insert(ContainerIdx idx);
  VeskResult<ContainerWrapper*> get_mut(ContainerIdx idx);
  // The wrapper in memory, without loading or making a slot; null when
  // there is none.
  ContainerWrapper* held_mut(ContainerIdx idx) {
    const std::size_t i = idx.to_index();
    if (i >= slots_.size() || !slots_[i]) return nullptr;
    return &*slots_[i];
  }

  // Runs the reader on the container's wrapper without keeping a loaded
  // wrapper that decoded nothing; none when the container is in neither place.
  template <class R>
  auto with_container_for_read(ContainerIdx idx, R&& reader)
      -> std::optional<decltype(reader(std::declval<ContainerWrapper&>()))>;

  VeskResult<std::optional<std::optional<ContainerID>>> get_parent_ephemeral(ContainerIdx idx);
  VeskResult<std::optional<std::pair<std::optional<ContainerID>, VeskValue>>>
  try_get_parent_and_value_ephemeral(ContainerIdx idx);

  bool contains_id(const ContainerID& id);
  bool can_import_snapshot();
  std::vector<ContainerID> iter_all_container_ids() const;
  void trim_value_cache();
  VeskResult<void> flush();
  // Slots in memory (for diagnostics and tests).
  std::size_t held() const;

 private:
  ContainerID id_of(ContainerIdx idx) const;
  VeskResult<std::optional<ContainerWrapper>> load(ContainerIdx idx) const;
  ContainerWrapper make(ContainerIdx idx) const;
  std::optional<ContainerWrapper>& slot(ContainerIdx idx);
  void insert_entry(ContainerIdx idx, ContainerWrapper w);
  static bool eligible(const ContainerWrapper& w) {
    return w.flushed() && !w.is_decoded() && w.has_cached_value();
  }

  SharedArena arena_;
  std::vector<std::optional<ContainerWrapper>> slots_;
  KvWrapper kv_;
  Configure config_;
  std::shared_ptr<std::atomic<std::uint64_t>> peer_;
  const VersionVector* within_ = nullptr;
  std::deque<ContainerIdx> value_cache_queue_;
  bool evicted_since_load_ = false;
  StoreLoadState load_state_ = StoreLoadState::AllLoaded;
};

template <class R>
auto InnerStore::with_container_for_read(ContainerIdx idx, R&& reader)
    -> std::optional<decltype(reader(std::declval<ContainerWrapper&>()))> {
  std::optional<ContainerWrapper>& s = slot(idx);
  std::optional<decltype(reader(std::declval<ContainerWrapper&>()))> out;
  if (s) {
    out.emplace(reader(*s));
  } else {
    auto loaded = load(idx);
    if (!loaded || !*loaded) return std::nullopt;
    out.emplace(reader(**loaded));
    // A read that decoded nothing leaves no trace.
    if ((*loaded)->is_decoded() || (*loaded)->has_cached_value())
      insert_entry(idx, std::move(**loaded));
  }
  std::optional<ContainerWrapper>& now = slot(idx);
  if (now && eligible(*now)) {
    if (!now->queued) {
      now->queued = true;
      value_cache_queue_.push_back(idx);
    }
    now->referenced = true;
    trim_value_cache();
  }
  return out;
}

}  // namespace vesk_internal
