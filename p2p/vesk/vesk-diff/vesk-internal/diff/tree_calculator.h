// The tree calculator of the diff calculator. In its version mode it
// ignores the ops it is fed and moves the history cache's replay of the
// tree from the source version to the target, emitting each change of a
// node's place as it undoes and redoes ops: the result is a replay script
// the tree state applies in order, not a minimal diff. In the two
// op-driven modes each fed op becomes one item; a linear run's items go
// out marked as newer imported ops, which the state applies checked.
//
// An import (to a version that holds the source) first places each new op
// that no replayed op after it can see in place, oldest first; only from
// the first new op that some later op may see are the later ops undone
// and redone. Many concurrent changes at one Lamport time thus cost each
// message its own ops, not a replay of the others.
//
// A plain value owned by one diff calculator; `diff` holds the history
// cache's mutex and the tree replay's mutex while it runs.
#pragma once

#include <optional>
#include <vector>

#include "vesk-internal/diff/calc_common.h"

namespace vesk_internal {

class TreeDiffCalculator {
 public:
  explicit TreeDiffCalculator(ContainerIdx container) : container_(container) {}

  void start_tracking(DiffMode mode);
  void apply_change(const RichOp& op);
  VeskResult<CalcOutcome> calculate_diff(const OpLog& log, const DiffCalcVersionInfo& info,
                                         const NewContainerFn& on_new);
  void finish_this_round() {
    items_.clear();
    fed_.clear();
  }

  VeskResult<delta::TreeDelta> diff(const OpLog& log, const DiffCalcVersionInfo& info);

 private:
  ContainerIdx container_;
  // FromVersions (Checkout, Import), Linear or ImportGreaterUpdates.
  DiffMode mode_ = DiffMode::Checkout;
  std::vector<delta::TreeDeltaItem> items_;
  // An import's ops as the diff calculator feeds them: those beyond the
  // source version are the new ones.
  std::vector<IdLp> fed_;
};

// The largest lamport of the frontiers' ops; the u32 maximum for none.
Lamport get_max_lamport_by_frontiers(const Frontiers& frontiers, const OpLog& log);
// The smallest lamport of an op in exactly one of the two versions.
VeskResult<std::optional<Lamport>> min_lamport_of_version_diff(const VersionVector& a,
                                                               const VersionVector& b,
                                                               const OpLog& log);

}  // namespace vesk_internal
