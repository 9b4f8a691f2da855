/*
 * Renders text attributes in a fixed key order and checks at compile time that the element and
 * attribute types fit the delta rope.
 */
#include "vesk-internal/event/meta.h"

#include <algorithm>
#include <vector>

namespace vesk_internal {

std::string TextMeta::debug() const {
  // Pointers into the map are sorted, so no entry is copied and the map stays untouched. Keys link
  // and bold come out as bold, link whatever order the map yields.
  std::vector<const vesk_common::VeskMap::value_type*> sorted;
  for (const auto& e : map) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "TextMeta({";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out += fmt::format("{}{}: {}", i ? ", " : "", vesk_common::quoted(sorted[i]->first),
                       sorted[i]->second.debug());
  }
  return out + "})";
}

// The instances must meet what the rope asks of its parameters.
static_assert(vesk_delta::delta_trait::DeltaValue<ListValueChunk>);
static_assert(vesk_delta::delta_trait::DeltaValue<StringSlice>);
static_assert(vesk_delta::delta_trait::DeltaValue<RichtextStateChunk>);
static_assert(vesk_delta::delta_trait::DeltaAttr<ListDeltaMeta>);
static_assert(vesk_delta::delta_trait::DeltaAttr<TextMeta>);

}  // namespace vesk_internal
