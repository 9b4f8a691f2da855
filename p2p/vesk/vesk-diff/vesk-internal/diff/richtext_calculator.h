// The text calculator of the diff calculator. Its diff is a delta over
// rich-text chunks (text and style anchors), the form the text state
// applies. In linear mode the replayed ops form one run and go straight
// into the delta until a delete comes; in every other mode, and from that
// delete on, a tracker records them, is checked
// out at the source and at the target, and its edit script becomes the
// delta, with style anchors and text from the tracker's style list and
// text store.
//
// A plain value owned by one diff calculator.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "vesk-internal/diff/calc_common.h"
#include "vesk-internal/tracker/list_tracker.h"

namespace vesk_internal {

// Tracking: every replayed op recorded in a tracker.
struct RichtextCrdtState {
  RichtextTracker tracker;
  VersionVector start_vv;
  // The tracker holds the container's whole history up to it.
  std::optional<VersionVector> full_vv;
  ContainerIdx idx;
  bool ops_not_after_source = false;
  // An error for the diff to decide on; while one is held the tracker
  // takes no ops.
  HeldRefusal refusal;
  bool seeded_from_shallow_root = false;
  // The calculation went on with the kept tracker from its source version,
  // where the tracker's status was marked.
  bool resumed = false;
};

// Linear: the ops form one run and go straight into the delta, until a
// delete comes: what it removes is known only to a tracker, which checks
// the ids it names, so the run so far is replayed into one and the
// calculation goes on tracking.
struct RichtextLinearState {
  RichtextRawDiff diff;
  std::optional<std::pair<StyleOpPtr, std::size_t>> last_style_start;
  VersionVector base;
  std::vector<RichOp> run;
};

class RichtextDiffCalculator {
 public:
  VeskResult<void> start_tracking(const OpLog& log, const VersionVector& base, DiffMode mode);
  VeskResult<void> apply_change(const OpLog& log, const RichOp& op, const ReplayedAt* at);
  VeskResult<CalcOutcome> calculate_diff(ContainerIdx handle, const OpLog& log,
                                         const DiffCalcVersionInfo& info);
  void finish_this_round();
  void set_ops_not_after_source();
  // Only a tracking calculator has a tracker to keep.
  bool carry_over() const { return std::holds_alternative<Crdt>(state_); }
  std::optional<VersionVector> kept_start() const;
  VeskResult<void> resume(const VersionVector& at);
  // As the list calculator's; none in linear mode.
  std::optional<SourceTracker> source_tracker();

 private:
  using Crdt = RichtextCrdtState;
  using Linear = RichtextLinearState;

  VeskResult<void> apply_linear(Linear& l, const OpLog& log, const RichOp& op);

  std::variant<Crdt, Linear> state_;
};

}  // namespace vesk_internal
