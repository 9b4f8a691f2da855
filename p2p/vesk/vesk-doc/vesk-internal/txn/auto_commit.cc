#include "vesk-internal/txn/auto_commit.h"

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/events.h"
#include "vesk-internal/event/observer.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {

using vesk_common::panic;

bool can_edit(const VeskDocInner& doc) {
  return !doc.detached.load(std::memory_order_acquire) || doc.config.detached_editing();
}

namespace {

// The commit callback's second half: `batches` (taken under the state
// lock) to the observer, then the committed change blocks to the
// local-update subscribers; a failure of an event subscriber is raised
// after the update went out.
void emit_after_commit(const std::shared_ptr<VeskDocInner>& doc, IdSpan span, std::vector<DocDiff> batches) {
  DeferredPanic failure;
  // One failing batch does not keep the later ones from their subscribers.
  for (DocDiff& batch : batches) failure.run([&] { doc->observer->emit(std::move(batch)); });
  if (!span.is_empty() && !doc->local_update_subs.is_empty()) {
    std::vector<std::uint8_t> blob;
    {
      auto oplog = doc->oplog.lock();
      write_blob_header(EncodeMode::FastUpdates, blob);
      const IdSpan spans[] = {span};
      if (auto r = (*oplog)->change_store().export_blocks_in_range(spans, blob); !r) {
        panic("InternalError: the committed change cannot be exported: " + r.error().message());
      }
      seal_blob(blob);
    }
    doc->local_update_subs.emit(SingleKey{}, std::move(blob));
  }
  failure.resume();
}

// The commit callback: the state's event batches, then as above.
void after_commit(const std::shared_ptr<VeskDocInner>& doc, IdSpan span) {
  std::vector<DocDiff> batches;
  {
    auto state = doc->state.lock();
    batches = take_recorded_events(*doc, **state);
  }
  emit_after_commit(doc, span, std::move(batches));
}

bool is_after_commit(const Transaction::OnCommit& f) {
  using Fn = void (*)(const std::shared_ptr<VeskDocInner>&, IdSpan);
  const Fn* target = f.target<Fn>();
  return target != nullptr && *target == &after_commit;
}

}  // namespace

VeskResult<std::shared_ptr<Transaction>> txn_with_origin_under_lock(const std::shared_ptr<VeskDocInner>& doc,
                                                                    std::string_view origin,
                                                                    std::shared_ptr<Transaction> spent) {
  if (!can_edit(*doc)) {
    return std::unexpected(VeskError::TransactionError(
        "VeskDoc is in readonly detached mode. To make it writable in detached mode, call "
        "`set_detached_editing(true)`."));
  }
  auto txn = Transaction::new_with_origin(doc, InternalString(origin), std::move(spent));
  if (!txn) return txn;
  (*txn)->set_on_commit(after_commit);
  return txn;
}

std::shared_ptr<Transaction> auto_commit_txn(const std::shared_ptr<VeskDocInner>& doc,
                                             std::optional<CommitOptions> options,
                                             std::shared_ptr<Transaction> spent) {
  // Callers look at the mode before they take the slot, and a checkout on
  // another thread (it holds the slot) may detach the document between the
  // two: a read-only detached document opens none.
  if (!can_edit(*doc)) return nullptr;
  auto txn = txn_with_origin_under_lock(doc, "", std::move(spent));
  if (!txn) {
    if (txn.error().is(VeskError::Kind::DuplicatedTransactionError) ||
        txn.error().is(VeskError::Kind::ConcurrentOpsWithSamePeerID)) {
      return nullptr;
    }
    panic("auto-commit should be able to create a transaction: " + txn.error().message());
  }
  if (options) (*txn)->set_options(*options);
  return std::move(*txn);
}

void VeskDoc::start_auto_commit() {
  inner_->auto_commit.store(true, std::memory_order_seq_cst);
  auto slot = inner_->txn.lock();
  if (*slot == nullptr && can_edit(*inner_)) *slot = auto_commit_txn(inner_, std::nullopt);
}

VeskResult<void> VeskDoc::try_start_auto_commit() {
  inner_->auto_commit.store(true, std::memory_order_seq_cst);
  auto slot = inner_->txn.lock();
  if (*slot == nullptr && can_edit(*inner_)) {
    auto txn = txn_with_origin_under_lock(inner_, "");
    if (!txn) return std::unexpected(std::move(txn).error());
    *slot = std::move(*txn);
  }
  return {};
}

void VeskDoc::renew_txn_if_auto_commit(std::optional<CommitOptions> options) {
  if (!inner_->auto_commit.load(std::memory_order_acquire) || !can_edit(*inner_)) return;
  auto slot = inner_->txn.lock();
  if (*slot == nullptr) *slot = auto_commit_txn(inner_, std::move(options));
}

std::pair<std::optional<CommitOptions>, std::optional<TxnGuard>> VeskDoc::commit_internal(CommitOptions options,
                                                                                        bool keep_empty_options) {
  DeferredPanic deferred;
  std::pair<std::optional<CommitOptions>, std::optional<TxnGuard>> out;
  if (!inner_->auto_commit.load(std::memory_order_acquire)) {
    out.second.emplace(inner_->txn.lock());
    return out;
  }
  for (;;) {
    std::optional<TxnGuard> slot;
    slot.emplace(inner_->txn.lock());
    if (**slot == nullptr) {
      out.second.emplace(std::move(*slot));
      break;
    }
    // The slot is let go only for the first-commit subscribers; every
    // other commit keeps it from here on.
    if ((**slot)->first_commit_of_peer()) {
      (**slot)->clear_first_commit_of_peer();
      slot.reset();
      PeerID peer = 0;
      {
        auto state = inner_->state.lock();
        peer = inner_->peer->load();
      }
      inner_->first_commit_from_peer_subs.emit(SingleKey{}, FirstCommitFromPeerPayload{peer});
      slot.emplace(inner_->txn.lock());
    }
    // A keystroke that only extends the last stored op is committed in
    // place, its transaction staying in the slot as the renewed one, when
    // the commit has nothing to carry or to tell: no options, the standard
    // callback and no local-update subscriber (the rest is checked under
    // the locks). When it does not apply, the locks it took stay held for
    // the reopening below.
    std::optional<decltype(inner_->oplog.lock())> held_oplog;
    std::optional<decltype(inner_->state.lock())> held_state;
    if (!options.origin && !options.timestamp && !options.commit_msg && options.renew_after_commit &&
        (**slot).use_count() == 1 && is_after_commit((**slot)->on_commit()) && can_edit(*inner_) &&
        inner_->local_update_subs.is_empty()) {
      held_oplog.emplace(inner_->oplog.lock());
      held_state.emplace(inner_->state.lock());
      if ((**slot)->commit_extending_last_op_locked(inner_, ***held_oplog, ***held_state)) return out;
    }
    std::shared_ptr<Transaction> txn = std::exchange(**slot, nullptr);
    if (txn == nullptr) {
      out.second.emplace(std::move(*slot));
      break;
    }
    if (options.origin) txn->set_origin(*options.origin);
    if (options.timestamp) txn->set_timestamp(*options.timestamp);
    if (options.commit_msg) txn->set_commit_msg(*options.commit_msg);
    const IdSpan span{txn->peer(), vesk_common::CounterSpan{txn->start_counter(), txn->next_counter()}};
    const bool renew = options.renew_after_commit && can_edit(*inner_);
    // A renewal reopens the committed transaction under the commit's own
    // locks when nobody else holds it (every keystroke of a typing run);
    // the reopened one keeps the standard callback where it is.
    const bool standard_callback = is_after_commit(txn->on_commit());
    const bool reopen_here = renew && txn.use_count() == 1;
    Transaction::Reopen reopen{.take_events = standard_callback,
                               .keep_on_commit = reopen_here && standard_callback};
    Transaction::OnCommit on_commit;
    if (!reopen.keep_on_commit) on_commit = txn->take_on_commit();
    bool committed_locked = false;
    if (reopen_here) {
      if (!held_oplog) {
        held_oplog.emplace(inner_->oplog.lock());
        held_state.emplace(inner_->state.lock());
      }
      committed_locked = txn->commit_and_reopen_locked(inner_, ***held_oplog, ***held_state, reopen);
    }
    held_state.reset();
    held_oplog.reset();
    std::optional<CommitOptions> carried;
    if (!committed_locked) {
      // Not reopened here: the callback is taken and run as for any commit.
      if (reopen.keep_on_commit) {
        reopen.keep_on_commit = false;
        on_commit = txn->take_on_commit();
      }
      auto committed = txn->_commit(deferred, reopen_here ? &reopen : nullptr);
      if (!committed) panic("InternalError: commit failed: " + committed.error().message());
      carried = std::move(*committed);
    }
    if (carried) {
      if (options.origin) carried->origin.reset();
      if (!keep_empty_options) carried.reset();
    }
    if (reopen.done) {
      if (!reopen.failed) {
        if (!reopen.keep_on_commit) txn->set_on_commit(after_commit);
        **slot = std::move(txn);
      } else if (!reopen.failed->is(VeskError::Kind::DuplicatedTransactionError) &&
                 !reopen.failed->is(VeskError::Kind::ConcurrentOpsWithSamePeerID)) {
        panic("auto-commit should be able to create a transaction: " + reopen.failed->message());
      }
    } else if (renew) {
      **slot = auto_commit_txn(inner_, carried, std::move(txn));
    }
    txn.reset();
    if (!on_commit && !reopen.keep_on_commit) {
      out.first = std::move(carried);
      if (!options.renew_after_commit) out.second.emplace(std::move(*slot));
      break;
    }
    slot.reset();
    if (reopen.done && standard_callback) {
      // The batches were taken under the commit's state lock; with none and
      // nobody listening for updates there is nothing left to do.
      if (!reopen.batches.empty() || (!span.is_empty() && !inner_->local_update_subs.is_empty()))
        deferred.run([&] { emit_after_commit(inner_, span, std::move(reopen.batches)); });
    } else {
      deferred.run([&] { on_commit(inner_, span); });
    }
    on_commit = nullptr;
    if (options.renew_after_commit) {
      out.first = std::move(carried);
      break;
    }
    slot.emplace(inner_->txn.lock());
    if (**slot == nullptr) {
      out.first = std::move(carried);
      out.second.emplace(std::move(*slot));
      break;
    }
    slot.reset();
  }
  if (deferred.holds()) {
    out.second.reset();
    deferred.resume();
  }
  return out;
}

std::optional<CommitOptions> VeskDoc::commit_then_renew() {
  auto [options, guard] = commit_internal(CommitOptions{}, false);
  return options;
}

}  // namespace vesk_internal
