// The check of what an import's replay took the document's state to hold.
// A tracker that starts at the state's own version stands for the state's
// content with a placeholder whose ids it does not know; the deletes it
// replays name ids for the placeholder elements they remove
// (`Tracker::placeholder_claims`). Here the state answers for them, so that
// a delete naming other elements than its positions hold is refused before
// the state takes the diff: every later replay of the history, which knows
// those elements, would find the delete at odds with them. The same holds
// for the element a move names for the placeholder element it takes.
#pragma once

#include <cstdint>
#include <span>

#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/tracker/tracker.h"

namespace vesk_internal {

// Whether `state` (a text, list or movable list) holds, at each claimed run
// (in a tracker's units: text entities, list elements, movable-list items),
// elements with the claimed ids in order; a DecodeError otherwise. Other
// kinds hold no sequence and always pass.
VeskResult<void> check_source_content(State& state, std::span<const PlaceholderClaim> claims);

// Whether `state` (a movable list) has, at each claimed position (in
// include-dead items), the element the moves that took it named standing
// there: an honest move takes the item its element stands on, and one the
// element left for another item by the state's version was taken by the
// move that took it there, so it is not live there any more. A DecodeError
// otherwise; other kinds always pass.
VeskResult<void> check_source_carriers(const State& state, std::span<const PlaceholderCarrier> carriers);

// Whether each position, named by the id an op gave it, stands for the
// element the moves that took it named, as `log` holds the op that made
// it (an insert of that element or a move of it); one whose op the log
// does not hold (before a shallow root) passes.
VeskResult<void> check_gone_carriers(const OpLog& log,
                                     std::span<const std::pair<vesk_common::IdLp, ID>> gone);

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
