/*
 * Lays one map delta over another, key by key, and prints both kinds of delta in a repeatable
 * form. Each compose works in place on its own `updated` and moves entries out of `other`, which
 * it took by value. The result is then moved out of the object, so the delta composed upon should
 * not be read afterwards. Both debug methods share entries_text and pass it a lambda that prints
 * one value.
 */
#include "vesk-internal/delta/map_delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "vesk-common/debug_text.h"

namespace vesk_internal::delta {
namespace {

template <class Map, class F>
std::string entries_text(const Map& m, F&& value_text) {
  // An unordered_map has no fixed iteration order, so the entries are sorted by key to give equal
  // maps equal text. The pointers avoid copying entries and stay valid because the map is not
  // changed here.
  std::vector<const typename Map::value_type*> sorted;
  for (const auto& e : m) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first.as_str() < b->first.as_str(); });
  std::string out = "{";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out += fmt::format("{}{}: {}", i ? ", " : "", vesk_common::quoted(sorted[i]->first.as_str()),
                       value_text(sorted[i]->second));
  }
  return out + "}";
}

std::string map_value_text(const MapValue& v) {
  return vesk_common::DebugStruct("MapValue", false)
      .field("value", v.value ? "Some(" + v.value->debug() + ")" : std::string("None"))
      .field("lamp", fmt::to_string(v.lamp))
      .field("peer", fmt::to_string(v.peer))
      .finish();
}

}  // namespace

bool operator==(const MapValue& a, const MapValue& b) {
  if (a.lamp != b.lamp || a.peer != b.peer || a.value.has_value() != b.value.has_value()) {
    return false;
  }
  // Presence already matches at this point, so testing a alone is enough before both are
  // dereferenced.
  return !a.value || vesk_common::value::values_eq(*a.value, *b.value);
}

MapDelta MapDelta::compose(MapDelta other) && {
  for (auto& [key, v] : other.updated) {
    auto it = updated.find(key);
    if (it == updated.end()) {
      updated.emplace(key, std::move(v));
      continue;
    }
    // Has to come before the comparison, which dereferences v.
    if (!v) continue;
    std::optional<MapValue>& mine = it->second;
    // Pairs compare lamport first, then peer: (5, 2) replaces (5, 1), while (4, 9) does not. On an
    // equal pair this delta's entry stays.
    if (!mine || std::pair(v->lamp, v->peer) > std::pair(mine->lamp, mine->peer)) {
      mine = std::move(v);
    }
  }
  // Inside an && method *this is still an lvalue; without the move the whole map would be copied.
  return std::move(*this);
}

std::string MapDelta::debug() const {
  const std::string entries = entries_text(updated, [](const std::optional<MapValue>& v) {
    return v ? "Some(" + map_value_text(*v) + ")" : std::string("None");
  });
  return vesk_common::DebugStruct("MapDelta", false).field("updated", entries).finish();
}

ResolvedMapDelta ResolvedMapDelta::compose(ResolvedMapDelta other) && {
  for (auto& [key, v] : other.updated) {
    auto it = updated.find(key);
    // Every entry here has an idlp, deletions included, so no absent case needs handling before
    // the comparison.
    if (it == updated.end()) {
      updated.emplace(key, std::move(v));
    } else if (v.idlp > it->second.idlp) {
      it->second = std::move(v);
    }
  }
  return std::move(*this);
}

std::string ResolvedMapDelta::debug() const {
  const std::string entries = entries_text(updated, [](const ResolvedMapValue& v) {
    return vesk_common::DebugStruct("ResolvedMapValue", false)
        .field("value", v.value ? "Some(" + v.value->debug() + ")" : std::string("None"))
        .field("idlp", fmt::format("{}", v.idlp))
        .finish();
  });
  return vesk_common::DebugStruct("ResolvedMapDelta", false).field("updated", entries).finish();
}

}  // namespace vesk_internal::delta
