/*
 * Replaces the payload of stored text states with one from which the values of dead styles are
 * gone, keeping each entry's header bytes as they were. The pass over the first store collects the
 * start ids of the styles it redacted, and the pass over the second is limited to those ids, so
 * the first has to finish before the second starts. An error ends a pass at once, and entries
 * rewritten before it stay rewritten.
 */
#include "vesk-internal/doc/style_redaction.h"

#include <cstdint>
#include <vector>

#include "vesk-internal/state/container_wrapper.h"
#include "vesk-internal/state/text/text_state.h"

namespace vesk_internal {

using vesk_common::ID;
using vesk_common::VeskError;
using vesk_common::VeskResult;

VeskResult<std::optional<std::unordered_set<ID>>> redact_dead_text_styles(KvWrapper& store,
                                                                         const std::unordered_set<ID>* ids) {
  std::unordered_set<ID> redacted;
  bool changed = false;
  // Text containers, normal ones then roots: their keys start with the
  // text kind, the root flag set for the second.
  for (const std::uint8_t prefix : {std::uint8_t{0x02}, std::uint8_t{0x82}}) {
    const std::uint8_t lo[] = {prefix};
    const std::uint8_t hi[] = {static_cast<std::uint8_t>(prefix + 1)};
    auto entries = store.scan_range_entries(lo, hi);
    if (!entries) return std::unexpected(std::move(entries).error());
    for (const auto& [key, value] : *entries) {
      if (value.size() == 0) continue;
      auto header = ContainerWrapper::decode_header(value.span());
      if (!header) return std::unexpected(std::move(header).error());
      // An offset equal to the size is accepted and means an empty payload; a larger one would
      // take subspan past the end.
      if (header->payload_offset > value.size())
        return std::unexpected(VeskError::DecodeError("Decode container state failed"));
      auto r = state::RichtextState::redact_dead_style_values(value.span().subspan(header->payload_offset), ids);
      if (!r) return std::unexpected(std::move(r).error());
      // Nothing to redact in this text, so its entry is not written back.
      if (!*r) continue;
      std::vector<std::uint8_t> bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(header->payload_offset));
      bytes.insert(bytes.end(), (*r)->first.begin(), (*r)->first.end());
      store.insert(key.span(), SharedBytes(std::move(bytes)));
      redacted.insert((*r)->second.begin(), (*r)->second.end());
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return redacted;
}

VeskResult<bool> redact_export_states(KvWrapper& first, KvWrapper* second) {
  auto ids = redact_dead_text_styles(first, nullptr);
  if (!ids) return std::unexpected(std::move(ids).error());
  if (!*ids) return false;
  if (second != nullptr) {
    // The ids this pass returns are dropped, since the answer speaks of `first` alone.
    auto again = redact_dead_text_styles(*second, &**ids);
    if (!again) return std::unexpected(std::move(again).error());
  }
  return true;
}

}  // namespace vesk_internal
