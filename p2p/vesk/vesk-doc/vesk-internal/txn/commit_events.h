// The events of a local commit, built from the event hints its handlers
// recorded instead of by the diff calculator: each container's ops are
// paired with its hints in order (a hint covers its event length of op
// atoms, splitting an op where needed) and every hint becomes one
// user-facing diff of its kind.
//
// Runs with the document's op log and state held, only when the state
// records events. A hint that does not describe its ops is a broken
// invariant and stops the program.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "vesk-internal/change/change.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/txn/event_hint.h"

namespace vesk_internal {

class VeskDocInner;

std::vector<InternalContainerDiff> build_commit_diffs(
    const std::shared_ptr<VeskDocInner>& doc, const Change& change,
    std::unordered_map<ContainerIdx, std::vector<EventHint>> hints);

}  // namespace vesk_internal
