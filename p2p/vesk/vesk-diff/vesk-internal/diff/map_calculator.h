// The map and counter calculators of the diff calculator. The map
// calculator finds the keys whose winning value differs between the two
// versions, with the winners at the target: from the history cache in the
// checkout and import modes, or from the replayed ops themselves when every
// replayed op is newer than the state. The counter calculator sums the
// increments the target has and the source lacks, minus the converse.
//
// Plain values owned by one diff calculator.
#pragma once

#include <map>
#include <optional>
#include <unordered_map>

#include "vesk-internal/diff/calc_common.h"

namespace vesk_internal {

class MapDiffCalculator {
 public:
  explicit MapDiffCalculator(ContainerIdx idx) : idx_(idx) {}

  void start_tracking(DiffMode mode) {
    changed_.clear();
    mode_ = mode;
  }
  void apply_change(const RichOp& op);
  VeskResult<CalcOutcome> calculate_diff(ContainerIdx handle, const OpLog& log,
                                         const DiffCalcVersionInfo& info,
                                         const NewContainerFn& on_new);
  void finish_this_round() {
    changed_.clear();
    mode_ = DiffMode::Checkout;
  }

 private:
  std::unordered_map<InternalString, std::optional<delta::MapValue>> changed_;
  ContainerIdx idx_;
  DiffMode mode_ = DiffMode::Checkout;
};

class CounterDiffCalculator {
 public:
  void apply_change(const RichOp& op);
  CalcOutcome calculate_diff(const DiffCalcVersionInfo& info) const;

 private:
  // Every increment ever replayed, by op id.
  std::map<ID, double> ops_;
};

}  // namespace vesk_internal
