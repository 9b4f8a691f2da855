// The list and movable-list calculators of the diff calculator. Both keep
// a tracker that has seen every replayed op of their container, check it
// out at the source and at the target, and turn its edit script into a
// sequence delta. List inserts carry their values; movable-list inserts
// carry position ids, and a per-element map says where each element is and
// which value it holds at the target. Content from before the replayed
// history is read from the shallow root (through the history cache) and the
// change store.
//
// Plain values owned by one diff calculator.
#pragma once

#include <unordered_map>

#include "vesk-internal/diff/calc_common.h"
#include "vesk-internal/tracker/list_tracker.h"

namespace vesk_internal {

// The tracking state the list and movable-list calculators share.
struct ListTracking {
  // The version at which the current tracker was started.
  VersionVector start_vv;
  // Some applied op's version does not include the source version.
  bool ops_not_after_source = false;
  // An error for the diff to decide on; while one is held the tracker
  // takes no ops.
  HeldRefusal refusal;
  // The calculation went on with the kept tracker from its source version,
  // where the tracker's status was marked.
  bool resumed = false;

  // Replaces the tracker when it cannot continue from `base`, then checks
  // it out there.
  // A tracker started at the empty version of a complete history holds
  // nothing before its ops.
  void start(ListTracker& tracker, const OpLog& log, const VersionVector& base);
  // A kept tracker, which holds every op up to `at`, checked out there.
  void go_on(ListTracker& tracker, const VersionVector& at) {
    ops_not_after_source = false;
    refusal.clear();
    tracker.tracker._checkout(at, false);
    tracker.tracker.mark_status();
    resumed = true;
  }
  // Whether the tracker cannot serve the diff and must be rebuilt.
  bool needs_rebuild(const ListTracker& tracker, const OpLog& log,
                     const DiffCalcVersionInfo& info) const;
  // The tracker when it started with a placeholder of unknown length.
  std::optional<SourceTracker> source_tracker(ListTracker& tracker) const {
    if (tracker.tracker.placeholder_len()) return std::nullopt;
    return SourceTracker{&tracker.tracker, &start_vv};
  }
};

// The delta of the tracker's edit script between the two versions; with
// `on_new`, the containers the inserted values hold are reported. With
// `from_mark`, the tracker's status was marked at the source version and
// has taken only the ops up to the target since.
VeskResult<delta::Delta<SliceWithId>> tracker_delta(ListTracker& tracker, ContainerIdx handle,
                                                    const OpLog& log,
                                                    const DiffCalcVersionInfo& info,
                                                    const NewContainerFn* on_new, bool from_mark);

class ListDiffCalculator {
 public:
  void start_tracking(const OpLog& log, const VersionVector& base) { tracking_.start(tracker_, log, base); }
  VeskResult<void> apply_change(const RichOp& op, const ReplayedAt* at);
  VeskResult<CalcOutcome> calculate_diff(ContainerIdx handle, const OpLog& log,
                                         const DiffCalcVersionInfo& info,
                                         const NewContainerFn& on_new);
  void set_ops_not_after_source() { tracking_.ops_not_after_source = true; }
  std::optional<SourceTracker> source_tracker() { return tracking_.source_tracker(tracker_); }
  std::optional<VersionVector> kept_start() const { return tracking_.start_vv; }
  VeskResult<void> resume(const VersionVector& at) {
    tracking_.go_on(tracker_, at);
    return {};
  }

 private:
  ListTracking tracking_;
  ListTracker tracker_;
};

class MovableListDiffCalculator {
 public:
  void start_tracking(const OpLog& log, const VersionVector& base, DiffMode mode);
  VeskResult<void> apply_change(const OpLog& log, const RichOp& op, const ReplayedAt* at);
  VeskResult<CalcOutcome> calculate_diff(ContainerIdx handle, const OpLog& log,
                                         const DiffCalcVersionInfo& info,
                                         const NewContainerFn& on_new);
  void set_ops_not_after_source() { tracking_.ops_not_after_source = true; }
  std::optional<SourceTracker> source_tracker() { return tracking_.source_tracker(tracker_.list); }
  // The elements a calculation touched are its own; the tracker is kept.
  bool carry_over() {
    elements_.clear();
    return true;
  }
  std::optional<VersionVector> kept_start() const { return tracking_.start_vv; }
  VeskResult<void> resume(const VersionVector& at, DiffMode mode) {
    tracking_.go_on(tracker_.list, at);
    mode_ = mode;
    return {};
  }

 private:
  using Elements =
      std::unordered_map<vesk_common::CompactIdLp, delta::ElementDelta, delta::CompactIdLpHash>;

  ListTracking tracking_;
  MovableListTracker tracker_;
  Elements elements_;
  DiffMode mode_ = DiffMode::Checkout;
};

// The inserts an unknown run of `n` elements from (peer, counter) stands
// for, read from the shallow root and the change store; appended to `out`.
VeskResult<void> handle_unknown(ContainerIdx handle, PeerID peer, Counter counter, const OpLog& log,
                                std::size_t n, const NewContainerFn* on_new,
                                delta::Delta<SliceWithId>& out);

}  // namespace vesk_internal
