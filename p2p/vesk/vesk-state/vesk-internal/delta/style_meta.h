// `StyleMeta`: the attributes of a span of text as its styles make them: per
// style key the value of the style op in force, with that op's lamport and
// peer. The text state and the style range map build it from a style set;
// text events take its plain form (`to_option_map`).
//
// A plain value; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"
#include "vesk-internal/op/style.h"

namespace vesk_internal::delta {

struct StyleMetaItem {
  std::uint32_t lamport = 0;
  std::uint64_t peer = 0;
  vesk_common::VeskValue value;

  friend bool operator==(const StyleMetaItem&, const StyleMetaItem&) = default;
};

struct StyleMeta {
  std::unordered_map<vesk_common::InternalString, StyleMetaItem> map;

  // Per key whose set holds ops, the op in force (the greatest of the set):
  // its lamport, peer and a copy of its value. Keys with empty sets are left
  // out.
  static StyleMeta from_styles(const Styles& styles);

  bool is_empty() const { return map.empty(); }
  // None when there is no style; else key text to a copy of each value,
  // null values included.
  std::optional<vesk_common::VeskMap> to_option_map() const;
  // The entries whose value is not null; none when none is left.
  std::optional<vesk_common::VeskMap> to_option_map_without_null_value() const;
  // Keys in byte order: "StyleMeta { map: {"bold": StyleMetaItem { ... }} }".
  std::string debug() const;

  friend bool operator==(const StyleMeta&, const StyleMeta&) = default;
};

}  // namespace vesk_internal::delta
