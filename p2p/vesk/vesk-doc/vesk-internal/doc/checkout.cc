// Checkout moves the state to another version of the history without
// changing the history, with the document's own diff calculator; the
// change is recorded as an event batch and emitted by whoever holds it.
// Fork makes an independent document of the history and state up to a
// version, through a snapshot at that version.
#include <fmt/format.h>

#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/events.h"
#include "vesk-internal/doc/root_materialize.h"

namespace vesk_internal {

// Supplies the "checkout" origin and trigger; the last flag is ignored, so its value makes no
// difference.
VeskResult<void> VeskDoc::_checkout_without_emitting(const Frontiers& target,
                                                     bool to_shrink_frontiers,
                                                     bool /*to_commit_then_renew*/) {
  return _checkout_without_emitting_with_event(target, to_shrink_frontiers,
                                               InternalString("checkout"), EventTrigger::Checkout);
}

// The caller must already hold the transaction mutex; the op log, state and diff calculator are
// then locked in that order. The version checks and the diff come before the state is changed, so
// a failure there leaves it at its old version.
VeskResult<void> VeskDoc::_checkout_without_emitting_with_event(const Frontiers& target,
                                                                bool to_shrink_frontiers,
                                                                InternalString origin,
                                                                EventTrigger trigger) {
  VeskDocInner& d = *inner_;
  if (!d.txn.is_locked())
    return std::unexpected(
        VeskError::TransactionError("checkout requires the transaction mutex to be held"));
  {
    // This lock ends with the block, because the state is locked again below, after the op log.
    auto st = d.state.lock();
    if ((*st)->is_in_txn())
      return std::unexpected(VeskError::TransactionError(
          "cannot check out while a transaction is open; commit it first"));
  }
  const Frontiers state_frontiers = this->state_frontiers();
  // Nothing to move, so no batch is recorded, but the flag is still brought up to date: a state at
  // counter 5 with the op log at counter 9 becomes detached.
  if (state_frontiers == target) {
    d.detached.store(!(target == oplog_frontiers()), std::memory_order_release);
    return {};
  }
  auto log_guard = d.oplog.lock();
  OpLog& log = **log_guard;
  if (log.dag().is_before_shallow_root(target))
    return std::unexpected(VeskError::SwitchToVersionBeforeShallowRoot());
  Frontiers f = target;
  if (to_shrink_frontiers) {
    auto shrunk = try_shrink_frontiers(f, log.dag());
    if (!shrunk) return std::unexpected(shrunk.error());
    f = std::move(*shrunk);
  }
  // Shrinking can turn a differently written target into the version the state already has.
  if (f == state_frontiers) return {};
  auto st_guard = d.state.lock();
  DocState& st = **st_guard;
  auto calc_guard = d.diff_calculator.lock();
  // The version vector holds an exclusive end: with 10 for a peer, counters 0 to 9 pass and 10
  // fails. A peer it does not know counts as 0, so none of its ids pass.
  for (ID id : f.sorted_ids()) {
    if (id.counter < 0 || id.counter >= log.vv().get(id.peer).value_or(0))
      return std::unexpected(VeskError::FrontiersNotFound(id));
  }
  auto from_vv = log.dag().try_frontiers_to_vv(st.frontiers());
  // Two layers to unwrap: the outer one carries an error, the inner one is empty when the version
  // was not found.
  if (!from_vv) return std::unexpected(from_vv.error());
  if (!*from_vv)
    return std::unexpected(VeskError::NotFoundError(
        fmt::format("Cannot find the current state version {}", st.frontiers())));
  auto to_vv = log.dag().try_frontiers_to_vv(f);
  if (!to_vv) return std::unexpected(to_vv.error());
  if (!*to_vv)
    return std::unexpected(
        VeskError::NotFoundError(fmt::format("Cannot find the specified version {}", f)));
  auto diff = (*calc_guard)->try_calc_diff_internal(log, **from_vv, st.frontiers(), **to_vv, f);
  if (!diff) return std::unexpected(diff.error());
  // Set even when the target is the latest version; _checkout_to_latest_without_commit_with_event
  // clears it afterwards.
  d.detached.store(true, std::memory_order_release);
  // Copied before the diff is applied, since the event batch needs the version being left.
  const Frontiers from = st.frontiers();
  const DiffMode mode = diff->mode;
  auto r = st.apply_diff(InternalDocDiff::owned(origin, trigger, f, std::move(diff->diffs)), mode);
  if (!r) return std::unexpected(r.error());
  // Done just when the target covers the whole history. The calculator is still locked here, so it
  // is the same one that has just computed this diff.
  if (**to_vv == log.vv()) materialize_touched_roots(st.store(), **calc_guard, d.arena);
  record_batch(d, st, origin, trigger, from, f);
  return {};
}

// The flag is cleared last because the inner checkout may set it; the document becomes attached
// once the move and, with detached editing on, the peer id renewal have both succeeded.
VeskResult<void> VeskDoc::_checkout_to_latest_without_commit_with_event(InternalString origin) {
  const Frontiers latest = oplog_frontiers();
  if (auto r = _checkout_without_emitting_with_event(latest, false, std::move(origin),
                                                     EventTrigger::Import);
      !r)
    return r;
  if (inner_->config.detached_editing()) {
    if (auto r = renew_peer_id(); !r) return r;
  }
  inner_->detached.store(false, std::memory_order_release);
  return {};
}

// Events are emitted after the barrier call has returned, also when the checkout failed. Moving to
// the latest version this way leaves the document detached, unlike checkout_to_latest.
VeskResult<void> VeskDoc::checkout(const Frontiers& target) {
  auto r = with_barrier([&] { return _checkout_without_emitting(target, false, false); });
  emit_events();
  return r;
}

VeskResult<void> VeskDoc::checkout_to_latest() {
  auto r = with_barrier([&] { return _checkout_to_latest_without_commit_with_event(InternalString()); });
  emit_events();
  return r;
}

// Settings are carried over before the import, so the snapshot is read under the source's
// configuration. On any error the half-built fork is dropped and the caller gets just the error.
VeskResult<VeskDoc> VeskDoc::fork_at_inner(const Frontiers& target, bool history_check) {
  auto blob = export_inner(ExportMode::snapshot_at(target), history_check);
  if (!blob) return std::unexpected(VeskError::from(blob.error()));
  VeskDoc fork;
  {
    // The block releases both style guards as soon as the contents are assigned, before the other
    // settings are touched.
    auto from = inner_->config.text_style_config()->read();
    auto to = fork.inner_->config.text_style_config()->write();
    *to = *from;
  }
  Configure& c = fork.inner_->config;
  c.set_record_timestamp(inner_->config.record_timestamp());
  c.set_merge_interval(inner_->config.merge_interval());
  if (auto r = fork.set_detached_editing(inner_->config.detached_editing()); !r)
    return std::unexpected(r.error());
  fork.set_decoded_value_cache_limit(inner_->config.decoded_value_cache_limit());
  if (is_auto_commit()) fork.start_auto_commit();
  auto r = fork.import_with_history_mode(*blob, InternalString(), 0);
  if (!r) return std::unexpected(r.error());
  return fork;
}

}  // namespace vesk_internal
