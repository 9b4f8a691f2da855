// `MapState`: the current value of one map container: for every key ever
// set, the value that wins (or none for a deleted key, kept so that its
// timestamp still takes part in later conflicts) with the Lamport time and
// peer of the op that set it; an index from child containers to their keys;
// and the count of keys with a value. Up to 4 entries (and up to 4 child
// containers) live in small vectors, more in an ordered map (a hash map).
//
// Among concurrent writes to a key the greater (Lamport, peer) pair wins; an
// equal pair replaces. The fast snapshot is the present values (a map body),
// the deleted keys, the peer table and per key in ascending order the
// writer's peer index and Lamport time.
//
// Ops or diffs of another kind stop the program. A plain value of one
// container; one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-common/error.h"
#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"
#include "vesk-internal/delta/map_delta.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/state/apply_context.h"

namespace vesk_internal {

using delta::MapValue;
using vesk_common::InternalString;
using vesk_common::VeskResult;
using vesk_common::VeskValue;

class MapState {
 public:
  static constexpr std::size_t kSmallMax = 4;

  explicit MapState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  // Keys with a value.
  std::size_t size() const { return size_; }
  std::size_t entry_count() const { return tree_ ? tree_->size() : vec_.size(); }
  bool is_empty() const { return entry_count() == 0; }
  bool is_small() const { return !tree_; }

  // The value of a key; none for a missing or deleted key.
  std::optional<VeskValue> get(std::string_view key) const;
  const MapValue* get_entry(std::string_view key) const;
  std::optional<MapValue> insert(InternalString key, MapValue value);
  void remove(std::string_view key);
  // The key under which the map holds a child container.
  std::optional<InternalString> child_key(const ContainerID& id) const;
  // Every entry in ascending key order.
  void for_each(const std::function<void(const InternalString&, const MapValue&)>& f) const;

  std::vector<ContainerID> apply_local_op(const RawOp& raw, const Op& op);
  Diff apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx);
  Diff to_diff(const DiffApplyContext& ctx) const;
  VeskValue get_value() const;
  std::vector<ContainerID> get_child_containers() const;
  static VeskValue translate_with_parent(const std::optional<ContainerID>& parent,
                                         std::string_view key, VeskValue value);

  void encode_snapshot_fast(std::vector<std::uint8_t>& out) const;
  static VeskResult<MapState> decode_snapshot_fast(ContainerIdx idx, const VeskValue& value,
                                                   std::span<const std::uint8_t> bytes);

  friend bool operator==(const MapState& a, const MapState& b);

 private:
  void add_child(const ContainerID& id, const InternalString& key);
  void remove_child(const ContainerID& id);

  ContainerIdx idx_;
  std::vector<std::pair<InternalString, MapValue>> vec_;  // sorted by key
  std::unique_ptr<std::map<InternalString, MapValue>> tree_;
  std::vector<std::pair<ContainerID, InternalString>> child_vec_;
  std::unique_ptr<std::unordered_map<ContainerID, InternalString>> child_map_;
  std::size_t size_ = 0;
};

}  // namespace vesk_internal
