/*
 * Container wrappers are held in a vector indexed by the arena's container index, with the
 * key-value store behind it. Accessors look in the slot first and call load on a miss; they differ
 * in what follows, which may be building a fresh state, reporting absence or reading without
 * keeping anything. A held wrapper can be newer than its stored bytes until flush writes it, so
 * load_all leaves held ones alone. decode and decode_twice need an empty key-value store. After
 * decode, containers come in on demand, through load_roots or through load_all, with load_state_
 * recording how far that has gone, whereas decode_twice takes everything in at once.
 */
#include "vesk-internal/state/inner_store.h"

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;

namespace {

// A stored entry as its container and state: a key that names no container,
// or state bytes that cannot be read or are of another kind than the key
// names, fail.
VeskResult<std::pair<ContainerID, ContainerWrapper>> decode_entry(const KvPair& kv) {
  auto id = ContainerID::try_from_bytes(kv.first.span());
  if (!id) return std::unexpected(std::move(id).error());
  auto w = ContainerWrapper::try_new_from_bytes(kv.second);
  if (!w) return std::unexpected(std::move(w).error());
  if (!(w->kind() == id->container_type()))
    return std::unexpected(VeskError::DecodeError("Decode container state failed"));
  return std::pair{std::move(*id), std::move(*w)};
}

}  // namespace

InnerStore::InnerStore(SharedArena arena, Configure config,
                       std::shared_ptr<std::atomic<std::uint64_t>> peer)
    : arena_(std::move(arena)), config_(std::move(config)), peer_(std::move(peer)) {}

// An index the arena does not know is a caller's error and panics, so indices must come from this
// store's own arena.
ContainerID InnerStore::id_of(ContainerIdx idx) const {
  auto id = arena_.get_container_id(idx);
  if (!id) panic("InternalError: a container index unknown to the arena");
  return std::move(*id);
}

// Grows the vector on demand: index 7 with 3 slots resizes to 8 and leaves the new ones empty.
// Growth can move the elements, so a reference or wrapper pointer obtained earlier must not be
// used after a call for a higher index.
std::optional<ContainerWrapper>& InnerStore::slot(ContainerIdx idx) {
  const std::size_t i = idx.to_index();
  if (i >= slots_.size()) slots_.resize(i + 1);
  return slots_[i];
}

// Replaces whatever the slot holds, including changes not yet flushed, so a caller has to decide
// beforehand that the old wrapper may go.
void InnerStore::insert_entry(ContainerIdx idx, ContainerWrapper w) {
  slot(idx) = std::move(w);
}

// Has three outcomes: an error for unreadable bytes, an empty optional when the key is not stored,
// and a wrapper otherwise. It leaves the slots untouched; keeping the result is up to the caller.
VeskResult<std::optional<ContainerWrapper>> InnerStore::load(ContainerIdx idx) const {
  const std::vector<std::uint8_t> key = id_of(idx).to_bytes();
  auto bytes = kv_.get(key);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!*bytes) return std::optional<ContainerWrapper>();
  auto w = ContainerWrapper::try_new_from_bytes(std::move(**bytes));
  if (!w) return std::unexpected(std::move(w).error());
  // Stored bytes of another kind than their key names would reach readers
  // of the wrong kind.
  if (!(w->kind() == id_of(idx).container_type()))
    return std::unexpected(VeskError::DecodeError("Decode container state failed"));
  return std::optional<ContainerWrapper>(std::move(*w));
}

// Builds a new state for a container found in neither place. The peer is read at that moment, and
// relaxed ordering suffices because the number orders no other memory access.
ContainerWrapper InnerStore::make(ContainerIdx idx) const {
  return ContainerWrapper::new_(
      create_state_(idx, config_.text_style_config(), peer_->load(std::memory_order_relaxed)),
      arena_);
}

// Unlike get_or_insert, this compares the held kind with the kind in the container's id, and on a
// mismatch replaces the wrapper with the stored or a fresh one.
VeskResult<void> InnerStore::ensure_container(ContainerIdx idx) {
  std::optional<ContainerWrapper>& s = slot(idx);
  if (s && s->kind() == id_of(idx).container_type()) return {};
  auto loaded = load(idx);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  insert_entry(idx, *loaded ? std::move(**loaded) : make(idx));
  return {};
}

// Makes the container if it does not exist. The returned pointer points into slots_, so it ends
// with the next growth of the vector or when the slot is evicted.
VeskResult<ContainerWrapper*> InnerStore::get_or_insert(ContainerIdx idx) {
  if (std::optional<ContainerWrapper>& s = slot(idx)) return &*s;
  auto loaded = load(idx);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  insert_entry(idx, *loaded ? std::move(**loaded) : make(idx));
  return &*slot(idx);
}

// A null pointer in a successful result means the container is neither held nor stored; no state
// is made for it, and an error is reserved for a failed load.
VeskResult<ContainerWrapper*> InnerStore::get_mut(ContainerIdx idx) {
  if (std::optional<ContainerWrapper>& s = slot(idx)) return &*s;
  auto loaded = load(idx);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!*loaded) return static_cast<ContainerWrapper*>(nullptr);
  insert_entry(idx, std::move(**loaded));
  return &*slot(idx);
}

// The outer optional is empty when the container is in neither place; the inner one is empty when
// it exists but has no parent. A loaded wrapper is dropped on return.
VeskResult<std::optional<std::optional<ContainerID>>> InnerStore::get_parent_ephemeral(
    ContainerIdx idx) {
  if (std::optional<ContainerWrapper>& s = slot(idx))
    return std::optional<std::optional<ContainerID>>(s->parent());
  auto loaded = load(idx);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!*loaded) return std::optional<std::optional<ContainerID>>();
  return std::optional<std::optional<ContainerID>>((*loaded)->parent());
}

VeskResult<std::optional<std::pair<std::optional<ContainerID>, VeskValue>>>
InnerStore::try_get_parent_and_value_ephemeral(ContainerIdx idx) {
  using Out = std::optional<std::pair<std::optional<ContainerID>, VeskValue>>;
  const DecodeContext ctx = decode_context();
  if (std::optional<ContainerWrapper>& s = slot(idx)) {
    if (const State* st = s->state()) return Out(std::pair{s->parent(), st->get_value()});
    // The held wrapper has no decoded state. Its value is worked out in a temporary built from its
    // encoded bytes, so the held one does not gain a cached value from a passing read.
    ContainerWrapper temp = *ContainerWrapper::try_new_from_bytes(s->encode());
    auto v = temp.try_get_value(idx, ctx);
    if (!v) return std::unexpected(std::move(v).error());
    return Out(std::pair{s->parent(), std::move(*v)});
  }
  auto loaded = load(idx);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!*loaded) return Out();
  auto v = (*loaded)->try_get_value(idx, ctx);
  if (!v) return std::unexpected(std::move(v).error());
  return Out(std::pair{(*loaded)->parent(), std::move(*v)});
}

// Checks the bounds itself instead of calling slot, so a lookup does not grow the vector. An id
// unknown to the arena may still be stored, and a failed store lookup counts as absent.
bool InnerStore::contains_id(const ContainerID& id) {
  if (auto idx = arena_.id_to_idx(id)) {
    const std::size_t i = idx->to_index();
    if (i < slots_.size() && slots_[i] && slots_[i]->kind() == id.container_type()) return true;
  }
  auto has = kv_.contains_key(id.to_bytes());
  return has && *has;
}

// Containers that were merely touched and have empty states do not stand in the way of an import.
// A wrapper that is not decoded refuses it, since its emptiness cannot be seen from here.
bool InnerStore::can_import_snapshot() {
  auto empty = kv_.is_empty();
  if (!empty || !*empty) return false;
  for (const auto& s : slots_) {
    if (!s) continue;
    if (const State* st = s->state(); st && !st->is_empty()) return false;
    if (!s->is_decoded()) return false;
  }
  return true;
}

// Covers the held wrappers only; a container that is just stored appears once something such as
// load_all has brought it in.
std::vector<ContainerID> InnerStore::iter_all_container_ids() const {
  std::vector<ContainerID> out;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    const ContainerIdx idx =
        ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(i), slots_[i]->kind());
    out.push_back(id_of(idx));
  }
  return out;
}

std::size_t InnerStore::held() const {
  std::size_t n = 0;
  for (const auto& s : slots_) n += s.has_value();
  return n;
}

// Second-chance eviction. With limit 2 and the queue A, B, C, where A was read recently, A loses
// its mark and goes to the back, B is dropped, and C, A remain. The loop ends because a marked
// entry is spared just once per mark. With limit 0, even the container just read goes on its
// second turn.
void InnerStore::trim_value_cache() {
  const std::size_t limit = config_.decoded_value_cache_limit();
  while (value_cache_queue_.size() > limit) {
    const ContainerIdx idx = value_cache_queue_.front();
    value_cache_queue_.pop_front();
    std::optional<ContainerWrapper>& s = slot(idx);
    if (!s || !eligible(*s)) continue;
    if (std::exchange(s->referenced, false)) {
      value_cache_queue_.push_back(idx);
      continue;
    }
    // Only flushed, undecoded wrappers get this far, so the stored bytes can rebuild what is
    // dropped.
    s.reset();
    // Makes load_all scan again, since its AllLoaded state no longer means that every stored
    // container is in memory.
    evicted_since_load_ = true;
  }
}

VeskResult<std::optional<Frontiers>> InnerStore::decode(SharedBytes bytes) {
  auto empty = kv_.is_empty();
  if (!empty || !*empty) panic("InternalError: a snapshot decoded into a store that is not empty");
  if (auto r = kv_.import(std::move(bytes)); !r)
    return std::unexpected(VeskError::DecodeError(r.error()));
  // Taken out of the store, not just read, because later scans treat each remaining key as a
  // container id.
  auto fr = kv_.remove(kFrontiersKey);
  if (!fr) return std::unexpected(std::move(fr).error());
  std::optional<Frontiers> frontiers;
  if (*fr) {
    auto f = Frontiers::decode(fr->value().span());
    if (!f) return std::unexpected(VeskError::DecodeError("Decode Frontiers error"));
    frontiers = std::move(*f);
  }
  // The arena asks the stored states for the parents it does not know.
  KvWrapper kv = kv_;
  arena_.set_parent_resolver([kv](const ContainerID& id) -> std::optional<ContainerID> {
    auto bytes = kv.get(id.to_bytes());
    if (!bytes || !*bytes) return std::nullopt;
    auto h = ContainerWrapper::decode_header((*bytes)->span());
    if (!h) return std::nullopt;
    return h->parent;
  });
  // Wrappers and queue entries from before the import would hide the imported states, so all of
  // them go.
  slots_.clear();
  value_cache_queue_.clear();
  evicted_since_load_ = false;
  load_state_ = StoreLoadState::NothingLoaded;
  return frontiers;
}

// Registers root ids in the arena without loading their states. Keys that do not parse as
// container ids are passed over, and later calls return at once until another decode.
void InnerStore::load_roots() {
  if (load_state_ != StoreLoadState::NothingLoaded) return;
  auto keys = kv_.scan_all_keys();
  if (keys) {
    arena_.with_containers_mut([&](ArenaContainers& c) {
      for (const SharedBytes& k : *keys) {
        auto id = ContainerID::try_from_bytes(k.span());
        if (id && id->is_root()) c.register_container(*id);
      }
    });
  }
  load_state_ = StoreLoadState::RootsRegistered;
}

VeskResult<void> InnerStore::load_all() {
  if (load_state_ == StoreLoadState::AllLoaded && !evicted_since_load_) return {};
  auto entries = kv_.scan_all_entries();
  if (!entries) return std::unexpected(std::move(entries).error());
  // Entries are gathered first and put into slots after all of them have decoded, so a damaged
  // entry leaves no partly loaded set of wrappers.
  std::vector<std::pair<ContainerIdx, ContainerWrapper>> loaded;
  for (const KvPair& kv : *entries) {
    auto entry = decode_entry(kv);
    if (!entry) return std::unexpected(std::move(entry).error());
    auto& [id, w] = *entry;
    const ContainerIdx idx = arena_.register_container(id);
    std::optional<ContainerWrapper>& s = slot(idx);
    if (s && s->kind() == id.container_type()) continue;  // the held one may be newer
    loaded.emplace_back(idx, std::move(w));
  }
  for (auto& [idx, w] : loaded) insert_entry(idx, std::move(w));
  evicted_since_load_ = false;
  load_state_ = StoreLoadState::AllLoaded;
  return {};
}

VeskResult<void> InnerStore::flush() {
  std::vector<std::vector<std::uint8_t>> removals;
  std::vector<KvPair> writes;
  {
    // The lock on the deleted-root set covers only this gathering block and is released before the
    // key-value store is changed.
    auto deleted = config_.deleted_root_containers()->lock();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      std::optional<ContainerWrapper>& s = slots_[i];
      if (!s) continue;
      const ContainerIdx idx =
          ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(i), s->kind());
      const ContainerID id = id_of(idx);
      if (id.is_root() && !deleted->empty() && deleted->contains(id)) {
        std::optional<VeskValue> value;
        if (const State* st = s->state()) {
          value = st->get_value();
        } else {
          auto v = s->try_get_value(idx, decode_context());
          if (v) value = std::move(*v);
        }
        // A deleted root that has content again, or whose value cannot be read, is not removed; it
        // falls through to the normal write below.
        if (value && ContainerWrapper::is_deleted_root_value_cleared(s->kind(), *value)) {
          removals.push_back(id.to_bytes());
          s->set_flushed(true);
          continue;
        }
      }
      // Comes after the deleted-root branch on purpose: a root flushed earlier and deleted since
      // must still have its key removed.
      if (s->flushed()) continue;
      SharedBytes bytes = s->encode();
      s->set_flushed(true);
      writes.emplace_back(SharedBytes(id.to_bytes()), std::move(bytes));
    }
  }
  for (const auto& k : removals) {
    if (auto r = kv_.remove(k); !r) return std::unexpected(std::move(r).error());
  }
  kv_.set_all(std::move(writes));
  return {};
}

VeskResult<void> InnerStore::decode_twice(SharedBytes first, SharedBytes second) {
  auto empty = kv_.is_empty();
  if (!empty || !*empty) panic("InternalError: a snapshot decoded into a store that is not empty");
  if (auto r = kv_.import(std::move(first)); !r)
    return std::unexpected(VeskError::DecodeError(r.error()));
  if (auto r = kv_.import(std::move(second)); !r)
    return std::unexpected(VeskError::DecodeError(r.error()));
  // The frontiers are dropped here, not returned as in decode, so that the scan below meets
  // container keys only.
  if (auto r = kv_.remove(kFrontiersKey); !r) return std::unexpected(std::move(r).error());
  auto entries = kv_.scan_all_entries();
  if (!entries) return std::unexpected(std::move(entries).error());
  // Decoding everything before the arena is touched means that a bad entry fails without
  // registering any container.
  std::vector<std::pair<ContainerID, ContainerWrapper>> loaded;
  for (const KvPair& kv : *entries) {
    auto entry = decode_entry(kv);
    if (!entry) return std::unexpected(std::move(entry).error());
    loaded.push_back(std::move(*entry));
  }
  std::vector<std::pair<ContainerIdx, ContainerWrapper>> held;
  arena_.with_containers_mut([&](ArenaContainers& c) {
    // The stored parents are a peer's claim: checked all at once, and a
    // container they would make its own ancestor is left detached.
    std::vector<std::pair<ContainerIdx, ContainerIdx>> links;
    for (auto& [id, w] : loaded) {
      const ContainerIdx idx = c.register_container(id);
      if (w.parent()) {
        // The parent may not have been visited yet, or may have no entry of its own, so it is
        // registered here to get an index. The links are then set together after the loop.
        links.emplace_back(idx, c.register_container(*w.parent()));
      } else {
        (void)c.set_parent(idx, std::nullopt);
      }
      held.emplace_back(idx, std::move(w));
    }
    c.set_parents_or_detach(links);
  });
  for (auto& [idx, w] : held) insert_entry(idx, std::move(w));
  value_cache_queue_.clear();
  // The queue was just emptied, and with_container_for_read queues a wrapper only if its flag is
  // clear. A flag left set would keep that wrapper out of the queue and so out of reach of
  // eviction.
  for (auto& s : slots_) {
    if (s) s->queued = false;
  }
  evicted_since_load_ = false;
  load_state_ = StoreLoadState::AllLoaded;
  return {};
}

VeskResult<std::vector<ContainerIdx>> InnerStore::tree_and_movable_list_idxs() {
  std::vector<SharedBytes> keys;
  // One scan for each leading key byte, bounded by that byte and the next value: 0x83 gives the
  // bounds 0x83 and 0x84.
  for (std::uint8_t lead : {0x03, 0x83, 0x04, 0x84}) {
    const std::uint8_t lo[1] = {lead};
    const std::uint8_t hi[1] = {static_cast<std::uint8_t>(lead + 1)};
    auto part = kv_.scan_range_entries(lo, hi);
    if (!part) return std::unexpected(std::move(part).error());
    for (auto& [k, v] : *part) keys.push_back(std::move(k));
  }
  // A set, because a container that is both stored and held is found twice. The order of the
  // result is therefore unspecified.
  std::unordered_set<ContainerIdx> out;
  std::optional<VeskError> err;
  arena_.with_containers_mut([&](ArenaContainers& c) {
    for (const SharedBytes& k : keys) {
      auto id = ContainerID::try_from_bytes(k.span());
      if (!id) {
        // A return inside the callback leaves just the callback, so the error is carried out in
        // `err` and checked afterwards.
        err = std::move(id).error();
        return;
      }
      out.insert(c.register_container(*id));
    }
  });
  if (err) return std::unexpected(std::move(*err));
  // Containers created since the last flush have no key in the store yet and are found only among
  // the slots.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    const auto k = slots_[i]->kind().kind();
    if (k == vesk_common::ContainerType::Kind::Tree ||
        k == vesk_common::ContainerType::Kind::MovableList) {
      out.insert(
          ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(i), slots_[i]->kind()));
    }
  }
  return std::vector<ContainerIdx>(out.begin(), out.end());
}

}  // namespace vesk_internal
