/*
 * Resolves a style set to one winning value per key, then gives that result out either as a plain
 * map or as debug text. `from_styles` does the choosing; the other methods only read the finished
 * map, and the plain forms drop the lamport and peer kept there.
 */
#include "vesk-internal/delta/style_meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "vesk-common/debug_text.h"

namespace vesk_internal::delta {

StyleMeta StyleMeta::from_styles(const Styles& styles) {
  StyleMeta out;
  for (const auto& [key, set] : styles.entries()) {
    const StyleOpPtr* op = set.in_force();
    if (op == nullptr) continue;
    out.map.emplace(key, StyleMetaItem{(*op)->lamport, (*op)->peer, (*op)->value});
  }
  return out;
}

std::optional<vesk_common::VeskMap> StyleMeta::to_option_map() const {
  if (map.empty()) return std::nullopt;
  vesk_common::VeskMap out;
  for (const auto& [key, item] : map) out.emplace(std::string(key.as_str()), item.value);
  return out;
}

std::optional<vesk_common::VeskMap> StyleMeta::to_option_map_without_null_value() const {
  vesk_common::VeskMap out;
  for (const auto& [key, item] : map) {
    if (!item.value.is_null()) out.emplace(std::string(key.as_str()), item.value);
  }
  // Tested after the filter, not on `map`: with only {"bold": null} this gives none, while
  // `to_option_map` gives a map with one entry.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string StyleMeta::debug() const {
  // The hash map has no fixed order, so pointers to its entries are sorted by key text, which
  // makes the output repeatable without copying the entries.
  std::vector<const decltype(map)::value_type*> sorted;
  for (const auto& e : map) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first.as_str() < b->first.as_str(); });
  std::string entries = "{";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const StyleMetaItem& it = sorted[i]->second;
    entries +=
        fmt::format("{}{}: {}", i ? ", " : "", vesk_common::quoted(sorted[i]->first.as_str()),
                    vesk_common::DebugStruct("StyleMetaItem", false)
                        .field("lamport", fmt::to_string(it.lamport))
                        .field("peer", fmt::to_string(it.peer))
                        .field("value", it.value.debug())
                        .finish());
  }
  entries += "}";
  return vesk_common::DebugStruct("StyleMeta", false).field("map", entries).finish();
}

}  // namespace vesk_internal::delta
