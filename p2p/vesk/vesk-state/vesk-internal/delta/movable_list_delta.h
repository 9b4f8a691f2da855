// The internal diff of a movable list, `MovableListInnerDelta`: a sequence
// delta over list positions whose inserts are the ids of the new list items
// (`list`), and per element id what became of the element (`elements`): the
// op that gave it its place, its value, whether that value differs from the
// one at the source version, and the op that set it. Also the text form of
// `DiffMode`, which every internal container diff carries.
//
// Plain values; not synchronised.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vesk-common/id.h"
#include "vesk-common/value.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/delta/seq_delta.h"

namespace vesk_internal {

// "Checkout", "Import", "ImportGreaterUpdates", "Linear".
std::string_view diff_mode_name(DiffMode mode);

}  // namespace vesk_internal

namespace vesk_internal::delta {

struct CompactIdLpHash {
  std::size_t operator()(const vesk_common::CompactIdLp& id) const noexcept {
    return std::hash<vesk_common::IdLp>{}(id.to_idlp());
  }
};

struct ElementDelta {
  std::optional<vesk_common::IdLp> pos;
  VeskValue value;
  bool value_updated = false;
  std::optional<vesk_common::IdLp> value_id;

  std::string debug() const;
  friend bool operator==(const ElementDelta&, const ElementDelta&) = default;
};

struct MovableListInnerDelta {
  Delta<IdFullList> list;
  std::unordered_map<vesk_common::CompactIdLp, ElementDelta, CompactIdLpHash> elements;

  bool is_empty() const { return list.is_empty() && elements.empty(); }
  // Elements in (lamport, peer) order.
  std::string debug() const;
};

}  // namespace vesk_internal::delta

template <>
struct fmt::formatter<vesk_internal::DiffMode> : fmt::formatter<std::string_view> {
  auto format(vesk_internal::DiffMode m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_internal::diff_mode_name(m), ctx);
  }
};
