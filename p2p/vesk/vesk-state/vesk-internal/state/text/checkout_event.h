// The event of a text diff computed by a checkout. Such a diff can insert
// and remove style anchors anywhere among its text edits, and the styles a
// run of text ends with then depend on anchors met later in the same diff;
// so its event takes the text edits as they were applied and the styles
// from the text itself: the styled runs of the window the diff changes are
// read before and after, and each retained character carries what changed
// between them, each inserted one its final styles. Anchors come in pairs
// inside a checkout's diff, so no style changes outside that window.
//
// Pure functions over a text rope the caller holds.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vesk-internal/event/meta.h"
#include "vesk-internal/state/text/richtext_state.h"

namespace vesk_internal::state {

// A style set as event attributes (a removed style's key with null).
TextMeta text_meta_of(const Styles& styles);

// The entities a raw diff changes: [start, old_end) before it, [start,
// new_end) after it; none when it changes nothing.
struct ChangedWindow {
  std::size_t start = 0;
  std::size_t old_end = 0;
  std::size_t new_end = 0;
};
std::optional<ChangedWindow> changed_window(const RichtextRawDiff& diff);

// The text of the entity range [start, end) as runs of (Unicode length,
// attributes).
using StyledRuns = std::vector<std::pair<std::size_t, TextMeta>>;
StyledRuns styled_runs(const richtext::RichtextState& rope, std::size_t start, std::size_t end);

// `edits` (the text's retains, deletes and inserts in event units) with
// the styles of `before` and `after`, the runs of the changed window that
// starts at event index `window_start` in both texts.
TextDiff restyled_event(const TextDiff& edits, std::size_t window_start, const StyledRuns& before,
                        const StyledRuns& after);

}  // namespace vesk_internal::state
