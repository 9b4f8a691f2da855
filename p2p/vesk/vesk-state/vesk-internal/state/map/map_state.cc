/*
 * Keeps a map's entries, its index of child containers and its count of present keys in step by
 * making all changes to them in insert and remove. Reads go through get_entry and for_each, which
 * hide whether the sorted vector or the tree holds the entries. insert overwrites without
 * comparing timestamps; the conflict rule is applied before it, in the import branch of
 * apply_diff_and_convert. Local ops, diffs and snapshot decoding all end in insert, so a decoded
 * state gets its index and count along the way. Mergeable markers stay as stored and become
 * containers only when an event is built.
 */
#include "vesk-internal/state/map/map_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/block/value_register.h"
#include "vesk-internal/state/decode_helpers.h"
#include "vesk-internal/state/list/list_state.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

constexpr std::string_view kContext = "Decode map state failed";

// Compares an entry with a bare key, so lower_bound can search vec_ without building an
// InternalString.
auto key_less = [](const std::pair<InternalString, MapValue>& e, std::string_view k) {
  return e.first.as_str() < k;
};

// The peer counts only when the Lamport times are equal: (6, 0) is greater than (5, 2), which is
// greater than (5, 1). Two equal pairs are not greater either way.
bool greater(std::uint32_t la, std::uint64_t pa, std::uint32_t lb, std::uint64_t pb) {
  return la != lb ? la > lb : pa > pb;
}

}  // namespace

// The pointer leads into vec_ or tree_, so do not keep it across insert or remove, which may shift
// entries or change the form. A deleted key yields an entry without a value; null means no entry
// at all.
const MapValue* MapState::get_entry(std::string_view key) const {
  if (tree_) {
    auto it = tree_->find(InternalString(key));
    return it == tree_->end() ? nullptr : &it->second;
  }
  auto it = std::lower_bound(vec_.begin(), vec_.end(), key, key_less);
  if (it == vec_.end() || it->first.as_str() != key) return nullptr;
  return &it->second;
}

std::optional<VeskValue> MapState::get(std::string_view key) const {
  const MapValue* e = get_entry(key);
  if (!e) return std::nullopt;
  return e->value;
}

// While child_map_ is set, child_vec_ is empty. A known id only gets its key replaced, so each id
// is held once; the fifth different id moves them all to the hash map.
void MapState::add_child(const ContainerID& id, const InternalString& key) {
  if (child_map_) {
    (*child_map_)[id] = key;
    return;
  }
  for (auto& [c, k] : child_vec_) {
    if (c == id) {
      k = key;
      return;
    }
  }
  if (child_vec_.size() >= kSmallMax) {
    child_map_ = std::make_unique<std::unordered_map<ContainerID, InternalString>>();
    for (auto& [c, k] : child_vec_) (*child_map_)[c] = std::move(k);
    child_vec_.clear();
    (*child_map_)[id] = key;
    return;
  }
  child_vec_.emplace_back(id, key);
}

void MapState::remove_child(const ContainerID& id) {
  if (child_map_) {
    child_map_->erase(id);
    // Back at four children the vector takes over again. It was cleared when the hash map was
    // made, so appending brings no duplicates.
    if (child_map_->size() < kSmallMax + 1) {
      for (auto& [c, k] : *child_map_) child_vec_.emplace_back(c, std::move(k));
      child_map_.reset();
    }
    return;
  }
  for (std::size_t i = 0; i < child_vec_.size(); ++i) {
    if (child_vec_[i].first == id) {
      // The vector is searched from end to end and its order means nothing, so the last pair can
      // fill the gap.
      child_vec_[i] = std::move(child_vec_.back());
      child_vec_.pop_back();
      return;
    }
  }
}

std::optional<InternalString> MapState::child_key(const ContainerID& id) const {
  if (child_map_) {
    auto it = child_map_->find(id);
    if (it == child_map_->end()) return std::nullopt;
    return it->second;
  }
  for (const auto& [c, k] : child_vec_) {
    if (c == id) return k;
  }
  return std::nullopt;
}

// Returns the replaced entry, or nothing for a new key. A value of none records a deletion and
// still takes up an entry.
std::optional<MapValue> MapState::insert(InternalString key, MapValue value) {
  const ContainerID* new_child = value.value ? value.value->as_container() : nullptr;
  if (new_child) add_child(*new_child, key);
  const bool new_present = value.value.has_value();
  std::optional<MapValue> old;
  if (!tree_) {
    auto it = std::lower_bound(vec_.begin(), vec_.end(), key.as_str(), key_less);
    if (it != vec_.end() && it->first == key) {
      old = std::exchange(it->second, std::move(value));
    } else if (vec_.size() >= kSmallMax) {
      // Only a new key gets here, so overwriting one of four keys keeps the vector form.
      tree_ = std::make_unique<std::map<InternalString, MapValue>>();
      for (auto& [k, v] : vec_) tree_->emplace(std::move(k), std::move(v));
      vec_.clear();
      tree_->emplace(key, std::move(value));
    } else {
      vec_.insert(it, {key, std::move(value)});
    }
  } else {
    // The value goes in as a copy, because for an existing key try_emplace changes nothing and the
    // exchange still needs the value.
    auto [it, fresh] = tree_->try_emplace(key, value);
    if (!fresh) old = std::exchange(it->second, std::move(value));
  }
  if (old && old->value) {
    if (const ContainerID* c = old->value->as_container(); c && !(new_child && *new_child == *c))
      remove_child(*c);
  }
  // size_ counts values, not entries: a new key adds 1 or, if it arrives deleted, 0; deleting a
  // present key takes 1 off; a value over a deletion adds 1.
  if (!old) {
    size_ += new_present;
  } else if (old->value && !new_present) {
    --size_;
  } else if (!old->value && new_present) {
    ++size_;
  }
  return old;
}

// Drops the entry together with its timestamp, unlike an insert of none. A missing key is ignored.
void MapState::remove(std::string_view key) {
  std::optional<MapValue> removed;
  if (tree_) {
    auto it = tree_->find(InternalString(key));
    if (it == tree_->end()) return;
    // Moved out before the erase, since the count and the child index are updated from it at the
    // end.
    removed = std::move(it->second);
    tree_->erase(it);
    // Going from five entries to four returns to the vector. The tree is walked in key order, so
    // vec_ comes out sorted.
    if (tree_->size() < kSmallMax + 1) {
      for (auto& [k, v] : *tree_) vec_.emplace_back(k, std::move(v));
      tree_.reset();
    }
  } else {
    auto it = std::lower_bound(vec_.begin(), vec_.end(), key, key_less);
    if (it == vec_.end() || it->first.as_str() != key) return;
    removed = std::move(it->second);
    vec_.erase(it);
  }
  if (removed->value) {
    --size_;
    if (const ContainerID* c = removed->value->as_container()) remove_child(*c);
  }
}

void MapState::for_each(
    const std::function<void(const InternalString&, const MapValue&)>& f) const {
  if (tree_) {
    for (const auto& [k, v] : *tree_) f(k, v);
    return;
  }
  for (const auto& [k, v] : vec_) f(k, v);
}

// Inserts without a timestamp check and reports the child container that the op displaced, if
// there was one.
std::vector<ContainerID> MapState::apply_local_op(const RawOp& raw, const Op& op) {
  const MapSet* set = op.content.as_map();
  if (!set) panic("InternalError: a map state got an op of another kind");
  std::optional<MapValue> old = insert(set->key, MapValue{set->value, raw.id.lamport, raw.id.peer});
  if (old && old->value && old->value->as_container()) return {*old->value->as_container()};
  return {};
}

// The marker is checked against both parent and key, so without a parent the value passes through
// unchanged.
VeskValue MapState::translate_with_parent(const std::optional<ContainerID>& parent,
                                          std::string_view key, VeskValue value) {
  if (!parent) return value;
  if (auto kind = vesk_common::parse_mergeable_marker(*parent, key, value)) {
    return VeskValue::Container(ContainerID::new_mergeable(*parent, key, *kind));
  }
  return value;
}

namespace {

delta::ResolvedMapValue resolved(const std::optional<ContainerID>& own, std::string_view key,
                                 const MapValue& v, const DiffApplyContext& ctx) {
  delta::ResolvedMapValue r;
  r.idlp = {v.lamp, v.peer};
  if (v.value) r.value = to_event_value(MapState::translate_with_parent(own, key, *v.value), ctx);
  return r;
}

}  // namespace

Diff MapState::apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx) {
  const delta::MapDelta* d = diff.as_map();
  if (!d) panic("InternalError: a map state got a diff of another kind");
  std::optional<ContainerID> own;
  if (ctx.arena) own = ctx.arena->get_container_id(idx_);
  delta::ResolvedMapDelta out;
  for (const auto& [key, entry] : d->updated) {
    if (!entry) {
      // A missing entry, unlike an entry without a value, asks for the key to vanish completely,
      // which only a checkout may do.
      if (ctx.mode != DiffMode::Checkout) panic("assertion failed: mode == DiffMode::Checkout");
      remove(key.as_str());
      out.updated[key] = delta::ResolvedMapValue{std::nullopt, {0xFFFFFFFFu, 0}};
      continue;
    }
    switch (ctx.mode) {
      case DiffMode::Import:
      case DiffMode::ImportGreaterUpdates: {
        const MapValue* cur = get_entry(key.as_str());
        // Only a strictly greater current entry holds out. The continue goes on to the next key,
        // so a losing write leaves no trace in the event.
        if (cur && greater(cur->lamp, cur->peer, entry->lamp, entry->peer)) continue;
        insert(key, *entry);
        out.updated[key] = resolved(own, key.as_str(), *entry, ctx);
        break;
      }
      case DiffMode::Checkout: {
        // The insert comes before the comparison, so the entry takes the new timestamp even when
        // the value is the same and no event goes out.
        std::optional<MapValue> old = insert(key, *entry);
        if (old) {
          const bool both_absent = !old->value && !entry->value;
          const bool both_equal = old->value && entry->value && *old->value == *entry->value;
          if (both_absent || both_equal) continue;
        }
        out.updated[key] = resolved(own, key.as_str(), *entry, ctx);
        break;
      }
      case DiffMode::Linear:
        insert(key, *entry);
        out.updated[key] = resolved(own, key.as_str(), *entry, ctx);
        break;
    }
  }
  return Diff(std::move(out));
}

// Deleted keys are reported too, as entries with a timestamp and no value.
Diff MapState::to_diff(const DiffApplyContext& ctx) const {
  std::optional<ContainerID> own;
  if (ctx.arena) own = ctx.arena->get_container_id(idx_);
  delta::ResolvedMapDelta out;
  for_each([&](const InternalString& k, const MapValue& v) {
    out.updated[k] = resolved(own, k.as_str(), v, ctx);
  });
  return Diff(std::move(out));
}

VeskValue MapState::get_value() const {
  vesk_common::VeskMap m;
  m.reserve(size_);
  for_each([&](const InternalString& k, const MapValue& v) {
    if (v.value) m.emplace(std::string(k.as_str()), *v.value);
  });
  return VeskValue::Map(std::move(m));
}

std::vector<ContainerID> MapState::get_child_containers() const {
  std::vector<ContainerID> out;
  for_each([&](const InternalString&, const MapValue& v) {
    if (v.value && v.value->as_container()) out.push_back(*v.value->as_container());
  });
  return out;
}

void MapState::encode_snapshot_fast(std::vector<std::uint8_t>& out) const {
  vesk_common::VeskMap present;
  std::vector<const InternalString*> none;
  ValueRegister<vesk_common::PeerID> peers;
  // The first pass splits the keys and registers every peer, because the peer table is written
  // ahead of the rows that refer to it. The second pass can therefore look up each peer without a
  // check.
  for_each([&](const InternalString& k, const MapValue& v) {
    if (v.value) {
      present.emplace(std::string(k.as_str()), *v.value);
    } else {
      none.push_back(&k);
    }
    peers.register_value(v.peer);
  });
  state::value_decode::encode_map(present, out);
  support::record::Writer w(out);
  w.usize(none.size());
  for (const InternalString* k : none) w.str(k->as_str());
  state::encode_peer_table(peers.values(), out);
  for_each([&](const InternalString&, const MapValue& v) {
    w.u64(*peers.get(v.peer));
    w.u32(v.lamp);
  });
}

VeskResult<MapState> MapState::decode_snapshot_fast(ContainerIdx idx, const VeskValue& value,
                                                    std::span<const std::uint8_t> bytes) {
  const vesk_common::VeskMapValue* map = value.as_map();
  if (!map)
    return std::unexpected(
        state::state_decode_error(fmt::format("{}: value is not a map", kContext)));
  state::ByteView cursor = bytes;
  std::vector<std::string> none;
  {
    auto n = state::read_state_leb_u64(cursor, kContext);
    if (!n)
      return std::unexpected(state::state_decode_error("Decode map keys_with_none_value failed"));
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto len = state::read_state_leb_u64(cursor, kContext);
      // The length is compared with the bytes left before the string is built, so a false length
      // ends in an error and not in a read past the end.
      if (!len || *len > cursor.size())
        return std::unexpected(state::state_decode_error("Decode map keys_with_none_value failed"));
      std::string k(reinterpret_cast<const char*>(cursor.data()), static_cast<std::size_t>(*len));
      if (!vesk_common::is_valid_utf8(k))
        return std::unexpected(state::state_decode_error("Decode map keys_with_none_value failed"));
      cursor = cursor.subspan(static_cast<std::size_t>(*len));
      none.push_back(std::move(k));
    }
  }
  auto peers = state::decode_peer_table(cursor, kContext);
  if (!peers) return std::unexpected(std::move(peers).error());
  // These views point into the value and into none, so neither may change until the loop below is
  // done.
  std::vector<std::pair<std::string_view, const VeskValue*>> keys;
  keys.reserve(map->size() + none.size());
  for (const auto& [k, v] : map->entries()) keys.emplace_back(k, &v);
  for (const std::string& k : none) keys.emplace_back(k, nullptr);
  // The rows carry no keys; they are matched by position in the ascending order of present and
  // deleted keys together. With b present and a deleted, the first row belongs to a.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  MapState s(idx);
  for (const auto& [k, v] : keys) {
    auto peer_idx = state::read_state_leb_u64(cursor, kContext);
    if (!peer_idx) return std::unexpected(std::move(peer_idx).error());
    auto lamport = state::read_state_leb_u64(cursor, kContext);
    if (!lamport) return std::unexpected(std::move(lamport).error());
    // The number is read as 64 bits, so it is checked before it is narrowed; otherwise 2^32 would
    // turn into 0.
    if (*lamport > 0xFFFFFFFFu)
      return std::unexpected(
          state::state_decode_error("Decode map state failed: lamport overflow"));
    auto peer = state::decode_peer_from_table(*peers, *peer_idx, kContext);
    if (!peer) return std::unexpected(std::move(peer).error());
    s.insert(InternalString(k), MapValue{v ? std::optional<VeskValue>(*v) : std::nullopt,
                                         static_cast<std::uint32_t>(*lamport), *peer});
  }
  // Bytes left after the last row mean that the input does not match its own key count.
  if (!cursor.empty()) return std::unexpected(state::state_decode_error("Decode map state failed"));
  return s;
}

// Compares entries and counts only: the container index and the vector or tree form play no part.
bool operator==(const MapState& a, const MapState& b) {
  std::vector<std::pair<InternalString, MapValue>> x;
  std::vector<std::pair<InternalString, MapValue>> y;
  a.for_each([&](const InternalString& k, const MapValue& v) { x.emplace_back(k, v); });
  b.for_each([&](const InternalString& k, const MapValue& v) { y.emplace_back(k, v); });
  return x == y && a.size_ == b.size_;
}

}  // namespace vesk_internal
