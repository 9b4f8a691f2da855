/*
 * Turns DiffMode and the movable-list diff into text. MovableListInnerDelta::debug puts its text
 * together from the list's own debug and from ElementDelta::debug for each element, and changes
 * nothing in the delta.
 */
#include "vesk-internal/delta/movable_list_delta.h"

#include <algorithm>
#include <vector>

#include "vesk-common/debug_text.h"

namespace vesk_internal {

std::string_view diff_mode_name(DiffMode mode) {
  switch (mode) {
    case DiffMode::Checkout:
      return "Checkout";
    case DiffMode::Import:
      return "Import";
    case DiffMode::ImportGreaterUpdates:
      return "ImportGreaterUpdates";
    case DiffMode::Linear:
      return "Linear";
  }
  // Reached for a value that the switch has no case for; without this return, control would run
  // off the end of the function.
  return "Unknown";
}

}  // namespace vesk_internal

namespace vesk_internal::delta {
namespace {

std::string opt_idlp(const std::optional<vesk_common::IdLp>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

}  // namespace

std::string ElementDelta::debug() const {
  return vesk_common::DebugStruct("ElementDelta", false)
      .field("pos", opt_idlp(pos))
      .field("value", value.debug())
      .field("value_updated", value_updated ? "true" : "false")
      .field("value_id", opt_idlp(value_id))
      .finish();
}

std::string MovableListInnerDelta::debug() const {
  // Pointers into the hash map are sorted instead of the entries, so no ElementDelta is copied and
  // the output does not depend on hash order.
  std::vector<const decltype(elements)::value_type*> sorted;
  for (const auto& e : elements) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first.to_idlp() < b->first.to_idlp(); });
  std::string entries = "{";
  // The separator goes before each entry but the first, so an empty map prints as "{}".
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    entries += fmt::format("{}{}: {}", i ? ", " : "", sorted[i]->first, sorted[i]->second.debug());
  }
  entries += "}";
  return vesk_common::DebugStruct("MovableListInnerDelta", false)
      .field("list", list.debug())
      .field("elements", entries)
      .finish();
}

}  // namespace vesk_internal::delta
