// The values of text styles that cover no text any more are dropped from
// the stores a shallow or state-only snapshot carries: such a style shows
// nowhere, and its value (which may be large or private) has no reason to
// travel with a history that no longer holds the text it once marked.
//
// Runs on stores private to the export; no lock.
#pragma once

#include <optional>
#include <unordered_set>

#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-internal/state/kv_wrapper.h"

namespace vesk_internal {

// Nulls the dead style values (only those whose start op is in `ids`, when
// given) in every text container stored in `store`: the start ids of the
// styles redacted, or none when nothing changed.
vesk_common::VeskResult<std::optional<std::unordered_set<vesk_common::ID>>> redact_dead_text_styles(
    KvWrapper& store, const std::unordered_set<vesk_common::ID>* ids);

// Redacts `first`, then the same styles in `second` when given; whether
// `first` changed.
vesk_common::VeskResult<bool> redact_export_states(KvWrapper& first, KvWrapper* second);

}  // namespace vesk_internal
