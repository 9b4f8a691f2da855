// The diff forms of maps: `MapDelta`, what a map calculator computes (per
// key the winning value at the target, with the lamport and peer of the op
// that set it, or nothing when the key has no value there at all), and
// `ResolvedMapDelta`, what map events carry (per key the value or child
// handler, with the `IdLp` of the winning op). Both compose: a later delta
// laid over an earlier one keeps, per key, the entry of the greater op.
//
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"
#include "vesk-internal/event/handler.h"

namespace vesk_internal::delta {

using vesk_common::IdLp;
using vesk_common::InternalString;

struct MapValue {
  // None when the winning op deletes the key.
  std::optional<VeskValue> value;
  std::uint32_t lamp = 0;
  std::uint64_t peer = 0;

  friend bool operator==(const MapValue& a, const MapValue& b);
};

struct MapDelta {
  // None: the key has no value at the target at all.
  std::unordered_map<InternalString, std::optional<MapValue>> updated;

  bool is_empty() const { return updated.empty(); }
  // For each key of `other`: taken when this delta has none; an absent entry
  // of `other` keeps this one's; an absent entry here is replaced; of two
  // present ones the later wins only with a strictly greater (lamp, peer).
  MapDelta compose(MapDelta other) &&;
  // Keys in byte order: "MapDelta { updated: {"k": Some(MapValue { ... })} }".
  std::string debug() const;

  friend bool operator==(const MapDelta&, const MapDelta&) = default;
};

struct ResolvedMapValue {
  // None for a deleted key.
  std::optional<ValueOrHandler> value;
  IdLp idlp;

  friend bool operator==(const ResolvedMapValue&, const ResolvedMapValue&) = default;
};

struct ResolvedMapDelta {
  std::unordered_map<InternalString, ResolvedMapValue> updated;

  bool is_empty() const { return updated.empty(); }
  // For each key of `other`: taken when this delta has none, else only when
  // its idlp is strictly greater; an absent value takes part like any other.
  ResolvedMapDelta compose(ResolvedMapDelta other) &&;
  std::string debug() const;

  friend bool operator==(const ResolvedMapDelta&, const ResolvedMapDelta&) = default;
};

}  // namespace vesk_internal::delta
