/*
 * Gives access to container states by index, on top of an inner store that holds wrappers around
 * stored or decoded states. Calls that need the state itself all go through one step that decodes
 * the wrapper and, for writing, marks it as not flushed. Value, map entry and length reads instead
 * ask the wrapper directly and turn a failure into an empty result. Encoding relies on those
 * marks: it flushes first and then exports the key-value store.
 */
#include "vesk-internal/state/container_store.h"

#include "vesk-common/panic.h"

namespace vesk_internal {

// The members are copied first and the parameters are moved into store_ last. This depends on
// store_ being declared after the others, because initialization follows declaration order.
ContainerStore::ContainerStore(SharedArena arena, Configure conf,
                               std::shared_ptr<std::atomic<std::uint64_t>> peer)
    : arena_(arena),
      conf_(conf),
      peer_(peer),
      store_(std::move(arena), std::move(conf), std::move(peer)) {}

// Has three outcomes: an error from the lookup or the decoding, a null pointer when there is no
// such container, or the decoded state.
VeskResult<State*> ContainerStore::decoded(VeskResult<ContainerWrapper*> w, ContainerIdx idx,
                                           bool for_write) {
  if (!w) return std::unexpected(std::move(w).error());
  if (!*w) return static_cast<State*>(nullptr);
  if (auto r = (*w)->decode_state(idx, store_.decode_context()); !r)
    return std::unexpected(std::move(r).error());
  State* s = (*w)->state();
  if (!s) vesk_common::panic("ContainerWrapper state should be decoded");
  // Marked before the caller has changed anything, so a write request counts as a modification
  // even if no edit follows. A failed decode returns earlier and leaves the mark alone.
  if (for_write) (*w)->set_flushed(false);
  return s;
}

// Fetches the wrapper mutably even for reading, because decoding changes it, but leaves its
// flushed mark as it was.
VeskResult<State*> ContainerStore::get_container(ContainerIdx idx) {
  return decoded(store_.get_mut(idx), idx, false);
}
VeskResult<State*> ContainerStore::get_container_mut(ContainerIdx idx) {
  return decoded(store_.get_mut(idx), idx, true);
}
VeskResult<State*> ContainerStore::load_or_create_mut(ContainerIdx idx) {
  return decoded(store_.get_or_insert(idx), idx, true);
}

VeskResult<ContainerIdx> ContainerStore::ensure_container(const ContainerID& id) {
  // The store works with indexes, so the id is registered first. It stays registered if the store
  // then fails.
  const ContainerIdx idx = arena_.register_container(id);
  if (auto r = store_.ensure_container(idx); !r) return std::unexpected(std::move(r).error());
  return idx;
}

std::optional<VeskValue> ContainerStore::map_get(ContainerIdx idx, std::string_view key) {
  const DecodeContext ctx = store_.decode_context();
  auto r = store_.with_container_for_read(
      idx, [&](ContainerWrapper& w) { return w.map_get(idx, ctx, key); });
  // A failed read and a missing key look the same to the caller.
  return r ? *r : std::nullopt;
}

std::optional<VeskValue> ContainerStore::get_value(ContainerIdx idx) {
  const DecodeContext ctx = store_.decode_context();
  auto r = store_.with_container_for_read(
      idx, [&](ContainerWrapper& w) { return w.try_get_value(idx, ctx); });
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// The three length readers differ only in the unit. A character outside the basic plane, such as
// an emoji, counts 4 in UTF-8, 2 in UTF-16 and 1 in Unicode.
std::optional<std::size_t> ContainerStore::text_utf8_len(ContainerIdx idx) {
  const DecodeContext ctx = store_.decode_context();
  auto r = store_.with_container_for_read(
      idx, [&](ContainerWrapper& w) { return w.text_utf8_len(idx, ctx); });
  return r ? *r : std::nullopt;
}
std::optional<std::size_t> ContainerStore::text_utf16_len(ContainerIdx idx) {
  const DecodeContext ctx = store_.decode_context();
  auto r = store_.with_container_for_read(
      idx, [&](ContainerWrapper& w) { return w.text_utf16_len(idx, ctx); });
  return r ? *r : std::nullopt;
}
std::optional<std::size_t> ContainerStore::text_unicode_len(ContainerIdx idx) {
  const DecodeContext ctx = store_.decode_context();
  auto r = store_.with_container_for_read(
      idx, [&](ContainerWrapper& w) { return w.text_unicode_len(idx, ctx); });
  return r ? *r : std::nullopt;
}

void ContainerStore::set_decoded_value_cache_limit(std::size_t limit) {
  conf_.set_decoded_value_cache_limit(limit);
  // Trimming comes after the new limit is set, so that a lowered limit takes effect at once.
  store_.trim_value_cache();
}

VeskResult<SharedBytes> ContainerStore::encode() {
  // Without the flush, edits held only in decoded states would be absent from the export. If it
  // fails, nothing is exported.
  if (auto r = store_.flush(); !r) return std::unexpected(std::move(r).error());
  return store_.kv().export_all();
}

}  // namespace vesk_internal
