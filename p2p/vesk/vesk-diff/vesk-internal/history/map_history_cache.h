// The checkout indexes of map and movable-list containers: every map set
// and every movable-list move and value set ever recorded, ordered so that
// the winner at a version is the first visible entry of a backward scan.
// With these a diff to an old version reads a key's or an element's value
// there without replaying history.
//
// An op (peer, counter) is visible at a version vector when counter is
// below the vector's entry for the peer; entries seeded from a shallow
// root's states are visible at every version.
//
// Plain values, used only under the op log's history-cache mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/block/changes_block.h"
#include "vesk-internal/block/value_register.h"
#include "vesk-internal/delta/map_delta.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

class OpLog;
using vesk_common::IdFull;
using vesk_common::IdLp;
using vesk_common::InternalString;
using vesk_common::VeskValue;

// Where an entry's value is read: the op's counter, or a value a shallow
// root's state held (none: the key was deleted).
using HistorySource = std::variant<Counter, std::shared_ptr<const std::optional<VeskValue>>>;

struct MapHistoryCacheEntry {
  ContainerIdx container;
  std::uint32_t key = 0;
  Lamport lamport = 0;
  PeerID peer = 0;
  HistorySource source;

  auto order_key() const { return std::tuple(container.raw(), key, lamport, peer); }
  friend bool operator<(const MapHistoryCacheEntry& a, const MapHistoryCacheEntry& b) {
    return a.order_key() < b.order_key();
  }
};

class MapHistoryCache {
 public:
  // A map set of a replayed change.
  void insert(const RichOp& op);
  void record_shallow_root_state_entry(ContainerIdx container, const InternalString& key,
                                       const delta::MapValue& value);
  // The winner of the key at `vv`: the visible set with the greatest
  // (lamport, peer).
  const MapHistoryCacheEntry* latest_entry_at_vv(ContainerIdx container, std::uint32_t key,
                                                 const VersionVector& vv) const;
  delta::MapValue entry_info(const MapHistoryCacheEntry& entry, const OpLog& log) const;
  // The keys whose winner differs between `from` and `to`, with the winner
  // at `to` (none when the key has none there). Keys never recorded are
  // left out.
  std::vector<std::pair<InternalString, std::optional<delta::MapValue>>> changed_winners_for_keys(
      ContainerIdx container, const VersionVector& from, const VersionVector& to,
      const std::vector<InternalString>& keys, const OpLog& log) const;
  std::size_t size() const { return map_.size(); }

 private:
  ValueRegister<InternalString> keys_;
  std::set<MapHistoryCacheEntry> map_;
};

struct MovableListMoveEntry {
  IdLp element;
  IdLp move_id;
  Counter counter = 0;

  friend bool operator<(const MovableListMoveEntry& a, const MovableListMoveEntry& b) {
    return std::tie(a.element, a.move_id) < std::tie(b.element, b.move_id);
  }
};

struct MovableListSetEntry {
  IdLp element;
  IdLp value_id;
  // A shallow-root entry always holds a value.
  HistorySource source;

  friend bool operator<(const MovableListSetEntry& a, const MovableListSetEntry& b) {
    return std::tie(a.element, a.value_id) < std::tie(b.element, b.value_id);
  }
};

class MovableListHistoryCache {
 public:
  // Moves and sets of a replayed change; other list ops are ignored.
  void insert(const RichOp& op);
  void insert_shallow_root_element(IdLp element, VeskValue value, IdFull item);
  // The element's value at `vv` with the id of the op that set it; none
  // when the element did not exist there.
  std::optional<std::pair<VeskValue, IdLp>> last_value(IdLp element, const VersionVector& vv,
                                                       Lamport bound, const OpLog& log) const;
  // The id of the op that placed the element where it is at `vv`.
  std::optional<IdFull> last_pos(IdLp element, const VersionVector& vv, Lamport bound,
                                 const OpLog& log) const;

 private:
  std::set<MovableListMoveEntry> moves_;
  std::set<MovableListSetEntry> sets_;
};

// Whether the op (peer, counter) lies within `vv`.
inline bool visible_at(const VersionVector& vv, PeerID peer, Counter counter) {
  return counter < vv.get(peer).value_or(0);
}

}  // namespace vesk_internal
