// One container's calculator, of its container's kind (read from the
// handle's kind bits), and the dispatch of the calculator interface over
// the kinds. Containers of kinds this engine does not know get a calculator
// that ignores their ops and reports an empty unknown diff.
#pragma once

#include <variant>

#include "vesk-internal/diff/calc_common.h"
#include "vesk-internal/diff/list_calculator.h"
#include "vesk-internal/diff/map_calculator.h"
#include "vesk-internal/diff/richtext_calculator.h"
#include "vesk-internal/diff/tree_calculator.h"

namespace vesk_internal {

class ContainerDiffCalculator {
 public:
  explicit ContainerDiffCalculator(ContainerIdx idx);

  VeskResult<void> start_tracking(const OpLog& log, const VersionVector& base, DiffMode mode);
  VeskResult<void> apply_change(const OpLog& log, const RichOp& op, const ReplayedAt* at);
  VeskResult<CalcOutcome> calculate_diff(ContainerIdx handle, const OpLog& log,
                                         const DiffCalcVersionInfo& info,
                                         const NewContainerFn& on_new);
  void finish_this_round();
  // List, text and movable-list calculators keep the flag; others have none.
  void set_ops_not_after_source();
  bool is_map() const { return std::holds_alternative<MapDiffCalculator>(v_); }
  // The tracker of a sequence container when it was started with a
  // placeholder of unknown length; none otherwise.
  std::optional<SourceTracker> source_tracker();
  // Whether this calculator holds a tracker worth keeping for a later
  // calculation; what belongs to the last calculation alone is dropped.
  bool carry_over();
  // For a kept tracker: the version its placeholder stands for (empty for
  // one that holds the whole history); none for a calculator without one.
  std::optional<VersionVector> kept_start() const;
  // A kept tracker goes on at `at`, where it holds every op of its
  // container, in `mode`.
  VeskResult<void> resume(const VersionVector& at, DiffMode mode);

 private:
  struct Unknown {};
  std::variant<MapDiffCalculator, ListDiffCalculator, RichtextDiffCalculator, TreeDiffCalculator,
               MovableListDiffCalculator, CounterDiffCalculator, Unknown>
      v_;
};

}  // namespace vesk_internal
