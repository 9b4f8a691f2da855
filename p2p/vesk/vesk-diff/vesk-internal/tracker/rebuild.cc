/*
 * Streams one container's ops in causal order and builds trackers by moving a tracker to the
 * version just before each op, then applying it. The three builders share the replay from the
 * empty version and differ in their tracker: text is seeded from a shallow root first, and movable
 * lists ask for the real source of each move. An error from the log, the visitor or a tracker ends
 * the replay and is returned.
 */
#include "vesk-internal/tracker/rebuild.h"

#include "vesk-internal/dag/replay_iter.h"

namespace vesk_internal {

using vesk_common::VeskError;

namespace {

// A complete history starts from nothing: a tracker replaying it from the
// empty version has no content before its ops.
bool shallow_history(const OpLog& log) { return !log.dag().shallow_start_vv().empty(); }

}  // namespace

VeskResult<void> replay_container_ops(const OpLog& log, ContainerIdx container,
                                      const VersionVector& from, const VersionVector& to,
                                      const RebuildOpVisitor& visit) {
  const AppDag& dag = log.dag();
  auto from_f = dag.try_vv_to_frontiers(from);
  if (!from_f) return std::unexpected(from_f.error());
  auto to_f = dag.try_vv_to_frontiers(to);
  if (!to_f) return std::unexpected(to_f.error());
  auto iter = ReplayIter::try_iter_from_replay_base_causally_filtered(dag, from, *from_f, to, *to_f,
                                                                      true, container);
  if (!iter) return std::unexpected(iter.error());
  for (;;) {
    auto item = iter->next();
    if (!item) return std::unexpected(item.error());
    if (!*item) return {};
    const Change& change = *(*item)->change;
    RichOpBlockIter ops = RichOp::new_iter_by_cnt_range(
        (*item)->change.block(), (*item)->change.change_index(), (*item)->start, (*item)->end);
    // A copy, because it is advanced op by op while the iterator's version stays as it is.
    VersionVector before = *(*item)->vv;
    while (auto rich = ops.next()) {
      // A change can mix ops of several containers, so the ops are still filtered one by one.
      if (rich->op.container != container) continue;
      const Counter at = rich->op.counter + static_cast<Counter>(rich->start);
      // The version must include the peer's own earlier atoms, those of other containers too. If
      // the change starts at counter 10 and this op at 13, the peer's entry is raised to 13. An op
      // at counter 0 has nothing before it and needs no entry.
      if (at > 0 && before.get(change.id.peer).value_or(0) < at) before.insert(change.id.peer, at);
      if (auto r = visit(before, *rich); !r) return r;
    }
  }
}

VeskResult<void> replay_container_ops_from_empty(const OpLog& log, ContainerIdx container,
                                                 const VersionVector& to,
                                                 const RebuildOpVisitor& visit) {
  return replay_container_ops(log, container, VersionVector(), to, visit);
}

VeskResult<ListTracker> build_full_tracker(ContainerIdx container, const OpLog& log,
                                           const VersionVector& vv) {
  ListTracker t;
  // Must precede the replay: placeholder content would stand for elements that a complete history
  // does not have.
  if (!shallow_history(log)) t.tracker.set_placeholder_len(0);
  auto r = replay_container_ops_from_empty(log, container, vv,
                                           [&](const VersionVector& at, const RichOp& op) {
                                             // An op's positions refer to the content at the
                                             // version it was made at, so the tracker goes there
                                             // first.
                                             t.tracker._checkout(at, false);
                                             return t.apply_op(op);
                                           });
  if (!r) return std::unexpected(r.error());
  return t;
}

VeskResult<RichtextTracker> build_full_crdt_tracker(ContainerIdx container, const OpLog& log,
                                                    const VersionVector& vv) {
  RichtextTracker t;
  // Seeding comes first because it replaces the tracker. For a complete history it does nothing,
  // and the placeholder is emptied instead.
  if (auto r = t.seed_from_shallow_root(container, log, vv); !r) return std::unexpected(r.error());
  if (!shallow_history(log)) t.tracker.set_placeholder_len(0);
  auto r = replay_container_ops_from_empty(log, container, vv,
                                           [&](const VersionVector& at, const RichOp& op) {
                                             t.tracker._checkout(at, false);
                                             return t.apply_op(log, op);
                                           });
  if (!r) return std::unexpected(r.error());
  return t;
}

VeskResult<MovableListTracker> rebuild_full_tracker(ContainerIdx container, const OpLog& log,
                                                    const VersionVector& vv) {
  MovableListTracker t;
  if (!shallow_history(log)) t.list.tracker.set_placeholder_len(0);
  auto r = replay_container_ops_from_empty(log, container, vv,
                                           [&](const VersionVector& at, const RichOp& op) {
                                             t.list.tracker._checkout(at, false);
                                             // Asking for sources means that a list with moves
                                             // needs the history cache, while one without moves is
                                             // rebuilt even if no cache is installed.
                                             return t.apply_op(log, op, true);
                                           });
  if (!r) return std::unexpected(r.error());
  return t;
}

}  // namespace vesk_internal
