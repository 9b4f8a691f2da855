// The check of what an import's replay took the document's state to hold.
// A tracker that starts at the state's own version stands for the state's
// content with a placeholder whose ids it does not know; the deletes it
// replays name ids for the placeholder elements they remove
// (`Tracker::placeholder_claims`). Here the state answers for them, so that
// a delete naming other elements than its positions hold is refused before
// the state takes the diff: every later replay of the history, which knows
// those elements, would find the delete at odds with them.
#pragma once

#include <cstdint>
#include <span>

#include "vesk-internal/state/state.h"
#include "vesk-internal/tracker/tracker.h"

namespace vesk_internal {

// Whether `state` (a text, list or movable list) holds, at each claimed run
// (in a tracker's units: text entities, list elements, movable-list items),
// elements with the claimed ids in order; a DecodeError otherwise. Other
// kinds hold no sequence and always pass.
VeskResult<void> check_source_content(State& state, std::span<const PlaceholderClaim> claims);

// Whether no op the tracker replayed named a position past the content its
// version held. `tracker` (placeholder length not known) is checked out at
// the version `state` is at (none: a container that holds nothing there);
// its live elements past the state's length are the placeholder's own
// past the content, which stay at the rope's end, and every op must have
// left at least that many after the last position it named. A
// DecodeError otherwise, and when the state holds more than the tracker
// does.
VeskResult<void> check_source_reach(const State* state, const Tracker& tracker);

}  // namespace vesk_internal
