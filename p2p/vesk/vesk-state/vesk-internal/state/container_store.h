// `ContainerStore`: the document state's store of every container's state,
// over the inner store. A state is decoded from its stored bytes on first
// access and created empty on first write; readers of a value, one map entry
// or a text length answer from the stored bytes without building the state.
// Stored bytes that fail to decode (a damaged snapshot) give their decode
// error to the operation that needed the state.
//
// Used under the document state's lock; the peer id and the cache limit are
// shared cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "vesk-internal/state/inner_store.h"

namespace vesk_internal {

class ContainerStore {
 public:
  ContainerStore(SharedArena arena, Configure conf,
                 std::shared_ptr<std::atomic<std::uint64_t>> peer);

  InnerStore& inner() { return store_; }
  const SharedArena& arena() const { return arena_; }
  const Configure& conf() const { return conf_; }
  vesk_common::PeerID peer() const { return peer_->load(std::memory_order_relaxed); }

  // The state, or none when the store neither holds nor stored it.
  VeskResult<State*> get_container(ContainerIdx idx);
  // The same for writing: the next flush writes it back.
  VeskResult<State*> get_container_mut(ContainerIdx idx);
  VeskResult<State*> get_or_create_mut(ContainerIdx idx) {
    // Every edit asks for its container's state: one held decoded
    // already needs neither the load nor the decode step.
    if (ContainerWrapper* w = store_.held_mut(idx); w != nullptr && w->is_decoded()) {
      w->set_flushed(false);
      return w->state();
    }
    return load_or_create_mut(idx);
  }
  VeskResult<ContainerIdx> ensure_container(const ContainerID& id);

  std::optional<VeskValue> map_get(ContainerIdx idx, std::string_view key);
  std::optional<VeskValue> get_value(ContainerIdx idx);
  std::optional<std::size_t> text_utf8_len(ContainerIdx idx);
  std::optional<std::size_t> text_utf16_len(ContainerIdx idx);
  std::optional<std::size_t> text_unicode_len(ContainerIdx idx);

  void set_decoded_value_cache_limit(std::size_t limit);
  // Writes every modified container back and exports the key-value store.
  VeskResult<SharedBytes> encode();
  VeskResult<std::optional<Frontiers>> decode(SharedBytes bytes) {
    return store_.decode(std::move(bytes));
  }

 private:
  VeskResult<State*> decoded(VeskResult<ContainerWrapper*> w, ContainerIdx idx, bool for_write);
  VeskResult<State*> load_or_create_mut(ContainerIdx idx);

  SharedArena arena_;
  Configure conf_;
  std::shared_ptr<std::atomic<std::uint64_t>> peer_;
  InnerStore store_;
};

}  // namespace vesk_internal
