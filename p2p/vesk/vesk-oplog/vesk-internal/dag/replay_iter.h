// Replaying history between two versions: the choice of a replay base (a
// version below both ends from which replaying reaches them) with the mode
// of the move, and the iteration over the changes above that base in causal
// order, each with the version vector just before it, optionally limited
// to the changes that touch one container. Also the entry parents of a
// version's new region, which the base choice needs.
//
// Thread-safety: used by one thread under the op log's lock; it refers to
// the graph and the change store, which must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "vesk-internal/dag/app_dag.h"
#include "vesk-internal/dag/causal_iter.h"

namespace vesk_internal {

// The id spans `a` holds beyond `b`.
std::vector<IdSpan> spans_beyond(const VersionVector& a, const VersionVector& b);

// The parent frontiers through which the changes `to_vv` has beyond
// `from_vv` enter the history, when they lie strictly below `from_vv`;
// parents equal to `base` are skipped. None when some parents are unknown.
// `added`, when given, is what `to_vv` holds beyond `from_vv`.
VeskResult<std::optional<std::vector<Frontiers>>> uncovered_entry_parents(
    const AppDag& dag, const VersionVector& from_vv, const Frontiers& base,
    const VersionVector& to_vv, const std::vector<IdSpan>* added = nullptr);

class ReplayIter {
 public:
  struct Item {
    BlockChangeRef change;
    // The part of the change to apply: counters [start, end).
    Counter start = 0;
    Counter end = 0;
    // The causal past of the change; release it before the next step.
    std::shared_ptr<const VersionVector> vv;
    // Set when `vv` is the previous item's with everything up to this id,
    // the last op of the previous item's change, added: the change follows
    // the one before, as every change of a linear history does. A caller
    // that keeps its own copy of the version can then raise one counter
    // instead of copying the whole version, which with many peers costs
    // the peers' count at every change.
    std::optional<ID> after;
  };

  // With `added`, `to` is `from` with exactly these spans, each from where
  // its peer stands in `from` (see DiffCalculator::try_calc_diff_internal).
  static VeskResult<ReplayIter> try_iter_from_replay_base_causally_filtered(
      const AppDag& dag, const VersionVector& from, const Frontiers& from_frontiers,
      const VersionVector& to, const Frontiers& to_frontiers, bool filter_on, ContainerIdx filter,
      const std::vector<IdSpan>* added = nullptr);

  // The changes `to` has beyond `from`, replayed from `from` itself in
  // import mode: for a caller whose own record already holds everything up
  // to `from`, so no lower base is looked for. `added` as above.
  static VeskResult<ReplayIter> try_iter_from_version(const AppDag& dag, const VersionVector& from,
                                                      const Frontiers& from_frontiers,
                                                      const VersionVector& to,
                                                      const std::vector<IdSpan>* added = nullptr);

  VeskResult<std::optional<Item>> next();

  // Present only when the base was chosen by the register-only rule.
  const std::optional<std::unordered_set<ContainerIdx>>& touched_containers() const {
    return touched_;
  }
  DiffMode mode() const { return mode_; }
  bool replay_base_is_critical() const { return replay_base_is_critical_; }
  const VersionVector& base_vv() const { return base_vv_; }
  const Frontiers& base_frontiers() const { return base_frontiers_; }

 private:
  ReplayIter(const AppDag& dag, DagCausalIter iter) : dag_(&dag), iter_(std::move(iter)) {}
  // The last given change's last op, when `change` follows it (see
  // Item::after).
  std::optional<ID> follows_last_given(const Change& change) const;
  // `target`, when given, is what `union_vv` holds beyond `base_vv`.
  static VeskResult<ReplayIter> from_base(const AppDag& dag, const Frontiers& base,
                                          VersionVector base_vv, VersionVector union_vv,
                                          const Frontiers& from_frontiers,
                                          const std::vector<IdSpan>* target = nullptr);
  // Whether the past of the ops of `node` from `start` on is the base:
  // they then start from the base's version, without the node's own.
  bool past_is_base(const AppDagNodeInner& node, Counter start) const;

  const AppDag* dag_;
  std::optional<std::unordered_set<ContainerIdx>> touched_;
  DiffMode mode_ = DiffMode::Checkout;
  bool replay_base_is_critical_ = false;
  DagCausalIter iter_;
  std::optional<Frontiers> base_if_from_;
  Frontiers base_frontiers_;
  bool filter_on_ = false;
  ContainerIdx filter_;
  VersionVector base_vv_;
  VersionVector union_vv_;
  std::shared_ptr<VersionVector> current_vv_ = std::make_shared<VersionVector>();
  std::optional<DagCausalIter::Item> slice_;
  Counter cursor_ = 0;
  // The last op of the change given last, whose past `current_vv_` holds.
  std::optional<ID> last_given_;
};

}  // namespace vesk_internal
