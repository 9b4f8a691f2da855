/*
 * Turns recorded map sets and movable-list moves and sets into ordered entries, and finds the
 * winner at a version by walking back from the greatest (lamport, peer) to the first entry that
 * version can see. An entry made from an op holds only the op's counter, so its value is read from
 * the log passed to the query, which must still hold that op. An entry made from a shallow root
 * carries its own value and needs no lookup. A movable-list element with no matching entry is
 * answered from the insert that created it.
 */
#include "vesk-internal/history/map_history_cache.h"

#include <limits>

#include "vesk-common/panic.h"
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

constexpr PeerID kMaxPeer = std::numeric_limits<PeerID>::max();

// Panics on a missing change or op: an entry naming an op the log lacks means index and log
// disagree, and no answer could be right. The op returned may start before id.counter, so callers
// reading a run work out their own offset.
BlockOpRef op_at(const OpLog& log, ID id, const char* what) {
  auto change = log.change_store().get_change(id);
  if (!change) panic(fmt::format("the history cache names {} {}, which the change store lacks", what, id));
  auto op = change->get_op_with_counter(id.counter);
  if (!op) panic(fmt::format("the history cache names {} {}, which its change lacks", what, id));
  return *op;
}

// The reference points into the op, so callers keep that op, or the BlockOpRef holding it, alive
// while they use it.
const InnerListOp& list_content(const Op& op) {
  const InnerListOp* list = op.content.as_list();
  if (!list) panic("InternalError: a movable-list history entry names an op that is no list op");
  return *list;
}

}  // namespace

void MapHistoryCache::insert(const RichOp& rich) {
  const Op op = rich.sliced();
  const MapSet* set = op.content.as_map();
  if (!set) panic("InternalError: the map history cache is given an op that is no map set");
  // Entries sort by the key's register index, not its text, which is enough to keep one key's
  // entries next to each other.
  const auto key = static_cast<std::uint32_t>(keys_.register_value(set->key));
  // The lamport is moved on by the slice's start to match the sliced op. The source is not part of
  // the sort order, so a second insert with the same container, key, lamport and peer changes
  // nothing and the first source stays.
  map_.insert({op.container, key, rich.lamport + static_cast<Lamport>(rich.start), rich.peer,
               HistorySource(op.counter)});
}

void MapHistoryCache::record_shallow_root_state_entry(ContainerIdx container,
                                                      const InternalString& key,
                                                      const delta::MapValue& value) {
  const auto k = static_cast<std::uint32_t>(keys_.register_value(key));
  map_.insert({container, k, value.lamp, value.peer,
               HistorySource(std::make_shared<const std::optional<VeskValue>>(value.value))});
}

const MapHistoryCacheEntry* MapHistoryCache::latest_entry_at_vv(ContainerIdx container,
                                                                std::uint32_t key,
                                                                const VersionVector& vv) const {
  const MapHistoryCacheEntry low{container, key, 0, 0, Counter{0}};
  const MapHistoryCacheEntry high{container, key, std::numeric_limits<Lamport>::max(), kMaxPeer,
                                  Counter{0}};
  // The probes' sources are ignored by the comparison. With entries 5@1, 5@2 and 7@3, each at
  // counter 0, and a version {1: 1, 2: 1}, the scan skips 7@3 because 0 < 0 fails, then returns
  // 5@2.
  auto first = map_.lower_bound(low);
  for (auto it = map_.upper_bound(high); it != first;) {
    --it;
    if (const Counter* c = std::get_if<Counter>(&it->source)) {
      if (visible_at(vv, it->peer, *c)) return &*it;
    } else {
      // A shallow-root entry ends the scan whatever the version is, so older entries below it are
      // not reached.
      return &*it;
    }
  }
  return nullptr;
}

delta::MapValue MapHistoryCache::entry_info(const MapHistoryCacheEntry& entry,
                                            const OpLog& log) const {
  delta::MapValue out{std::nullopt, entry.lamport, entry.peer};
  if (const auto* shallow = std::get_if<std::shared_ptr<const std::optional<VeskValue>>>(&entry.source)) {
    // The first dereference follows the pointer, the second reads the optional; an empty one is a
    // recorded deletion and passes through as no value.
    out.value = **shallow;
    return out;
  }
  const BlockOpRef ref = op_at(log, {entry.peer, std::get<Counter>(entry.source)}, "the map set");
  const MapSet* set = ref.op().content.as_map();
  if (!set) panic("InternalError: a map history entry names an op that is no map set");
  out.value = set->value;
  return out;
}

std::vector<std::pair<InternalString, std::optional<delta::MapValue>>>
MapHistoryCache::changed_winners_for_keys(ContainerIdx container, const VersionVector& from,
                                          const VersionVector& to,
                                          const std::vector<InternalString>& keys,
                                          const OpLog& log) const {
  std::vector<std::pair<InternalString, std::optional<delta::MapValue>>> out;
  for (const InternalString& key : keys) {
    auto index = keys_.get(key);
    if (!index) continue;
    const auto k = static_cast<std::uint32_t>(*index);
    const MapHistoryCacheEntry* a = latest_entry_at_vv(container, k, from);
    const MapHistoryCacheEntry* b = latest_entry_at_vv(container, k, to);
    // The register is shared by all containers, so a known key may still have no entry in this
    // one.
    if (!a && !b) continue;
    // Winners are compared by id, not by value: a later set that writes an equal value still
    // counts as a change.
    if (a && b && a->lamport == b->lamport && a->peer == b->peer) continue;
    if (!b) {
      // An empty outer optional means no set is visible at `to`. A visible deletion goes through
      // entry_info instead and yields a MapValue whose value is empty.
      out.emplace_back(key, std::nullopt);
      continue;
    }
    out.emplace_back(key, entry_info(*b, log));
  }
  return out;
}

void MovableListHistoryCache::insert(const RichOp& rich) {
  const Op op = rich.sliced();
  const InnerListOp& list = list_content(op);
  const IdLp id{rich.lamport + static_cast<Lamport>(rich.start), rich.peer};
  const Counter counter = op.counter;
  if (const auto* mv = list.as<ListMove>()) {
    moves_.insert({mv->elem_id, id, counter});
  } else if (const auto* set = list.as<ListSet>()) {
    // Inserts need no entry, since last_value and last_pos find an element's insert through its
    // own id.
    sets_.insert({set->elem_id, id, HistorySource(counter)});
  }
}

void MovableListHistoryCache::insert_shallow_root_element(IdLp element, VeskValue value,
                                                          IdFull item) {
  // The item's id serves as both value id and move id. The set entry carries its value and so
  // matches at every version, while the move entry keeps a counter that last_pos tests against the
  // version.
  sets_.insert({element, item.idlp(),
                HistorySource(std::make_shared<const std::optional<VeskValue>>(std::move(value)))});
  moves_.insert({element, item.idlp(), item.counter});
}

std::optional<std::pair<VeskValue, IdLp>> MovableListHistoryCache::last_value(
    IdLp element, const VersionVector& vv, Lamport bound, const OpLog& log) const {
  auto first = sets_.lower_bound({element, {0, 0}, Counter{0}});
  // The bound is in effect inclusive: with bound 6 a set at 6@1 sorts below (6, kMaxPeer) and is
  // kept, while one at 7@1 is dropped.
  auto last = sets_.lower_bound({element, {bound, kMaxPeer}, Counter{0}});
  for (auto it = last; it != first;) {
    --it;
    if (const auto* shallow =
            std::get_if<std::shared_ptr<const std::optional<VeskValue>>>(&it->source)) {
      return std::pair((*shallow)->value_or(VeskValue::Null()), it->value_id);
    }
    const Counter c = std::get<Counter>(it->source);
    if (!visible_at(vv, it->value_id.peer, c)) continue;
    const BlockOpRef ref = op_at(log, {it->value_id.peer, c}, "the movable-list set");
    const ListSet* set = list_content(ref.op()).as<ListSet>();
    if (!set) panic("InternalError: a movable-list set entry names an op that is no set");
    return std::pair(set->value, it->value_id);
  }
  // No set applies, so the value is the inserted one. An element's id is the lamport and peer of
  // its insert, which the log maps back to a counter. The bound is not applied here.
  auto created = log.idlp_to_id(element.peer, element.lamport);
  if (!created) panic(fmt::format("the movable-list element {}@{} has no insert in history",
                                  element.lamport, element.peer));
  if (!visible_at(vv, created->peer, created->counter)) return std::nullopt;
  const BlockOpRef ref = op_at(log, *created, "the movable-list insert");
  const ListInsert* ins = list_content(ref.op()).as<ListInsert>();
  if (!ins) panic("InternalError: a movable-list element was created by an op that is no insert");
  // One insert op may create a run of elements. If it starts at counter 0 with values 7 and 8, the
  // element created at counter 1 has offset 1 and reads 8.
  const auto offset = static_cast<std::size_t>(created->counter - ref.op().counter);
  if (offset >= ins->slice.len()) panic("a movable-list element lies beyond its insert");
  std::vector<VeskValue> values = ins->slice.slice(offset, offset + 1).to_vec();
  return std::pair(std::move(values.front()), element);
}

std::optional<IdFull> MovableListHistoryCache::last_pos(IdLp element, const VersionVector& vv,
                                                        Lamport bound, const OpLog& log) const {
  auto first = moves_.lower_bound({element, {0, 0}, 0});
  auto last = moves_.lower_bound({element, {bound, kMaxPeer}, 0});
  for (auto it = last; it != first;) {
    --it;
    if (!visible_at(vv, it->move_id.peer, it->counter)) continue;
    // The log's lamport for this counter is preferred; the recorded one stands in when the log has
    // none.
    const Lamport lamport =
        log.get_lamport_at(it->move_id.peer, it->counter).value_or(it->move_id.lamport);
    return IdFull{it->move_id.peer, lamport, it->counter};
  }
  // A shallow history's kept ops may name an element that neither its root
  // nor its history creates: it has no place.
  auto created = log.idlp_to_id(element.peer, element.lamport);
  if (!created) return std::nullopt;
  if (!visible_at(vv, created->peer, created->counter)) return std::nullopt;
  return IdFull{created->peer, element.lamport, created->counter};
}

}  // namespace vesk_internal
