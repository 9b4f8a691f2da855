// The trackers of the three sequence kinds as the diff calculators hold
// them, with the translation of one replayed op into tracker operations:
//
// - `ListTracker` (lists; the position tracker of movable lists): a tracker
//   with the values its inserts brought;
// - `RichtextTracker` (text): a tracker with the inserted text and the list
//   of styles its anchors name, and the step that turns one item of the
//   tracker's edit script into the text's raw diff;
// - `MovableListTracker`: a list tracker whose moves also create positions,
//   with the element each move carried.
//
// `apply_op` of each records one op of its container (a `RichOp` as the op
// log's replay hands it out). Errors: a tracker's refusals (an op of the
// placeholder peer, a position beyond the content, a move taking a position
// that stands for another element), errors of the op log met
// while reading history, and a shallow root's content asked of a history
// cache that is not installed. An op of another kind than the container's
// is a broken invariant that stops the program.
//
// Plain values owned by one diff calculator; the op log is read under its
// lock.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk-internal/block/changes_block.h"
#include "vesk-internal/event/meta.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/tracker/tracker.h"
#include "vesk-internal/tracker/tracker_values.h"

namespace vesk_internal {

// The full id of the first atom a rich op stands for.
IdFull rich_op_id(const RichOp& op);

struct ListTracker {
  Tracker tracker = Tracker::new_with_unknown();
  TrackerValues values;

  VeskResult<void> apply_op(const RichOp& op);
};

struct RichtextTracker {
  Tracker tracker = Tracker::new_with_unknown();
  // A style anchor's id is its index here; with the position it ends at.
  std::vector<std::pair<StyleOpPtr, std::size_t>> styles;
  TrackerTexts texts;

  VeskResult<void> apply_op(const OpLog& log, const RichOp& op);
  // Appends one edit-script item to `delta`, reading text the tracker never
  // held (content with real ids only) from the shallow root's history cache
  // and the change store.
  VeskResult<void> push_delta_item(RichtextRawDiff& delta, ContainerIdx container, const OpLog& log,
                                   const CrdtRopeDelta& item) const;

  // For a shallow history: starts the tracker afresh with the shallow
  // root's text (from the history cache) as spans with real ids and unknown
  // content, up to `version` when that lies below the root. Nothing for a
  // complete history.
  VeskResult<void> seed_from_shallow_root(ContainerIdx container, const OpLog& log,
                                          const VersionVector& version);
  // The same from the root's chunks in document order and the version to
  // seed at.
  void seed_from_chunks(const std::vector<RichtextStateChunk>& chunks,
                        const VersionVector& seed_version);
};

// The style a style end closes, found at its start op: the style op and
// the position its range ends at; none when history does not hold it.
VeskResult<std::optional<std::pair<StyleOp, std::size_t>>> style_for_end_anchor(
    const OpLog& log, ContainerIdx container, const RichOp& end);

struct MovableListTracker {
  ListTracker list;
  // For every position a move created: the element it carries.
  std::unordered_map<ID, IdLp> move_op_elements;

  // `need_source` asks for the moved element's position before the move
  // (checkouts and rebuilds need it; imports name the source by a marker).
  VeskResult<void> apply_op(const OpLog& log, const RichOp& op, bool need_source);
};

// The source id a move names when its real source is not needed.

}  // namespace vesk_internal
