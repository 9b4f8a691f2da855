// `VeskDoc`: the document, the one object through which the program
// creates, edits, imports, exports, checks out and observes a collaborative
// document. A `VeskDoc` is a shared handle on one `VeskDocInner`; copies
// are the same document, and the record lives as long as its last handle.
//
// The record holds the history (op log), the current value (state), the
// shared arena of container identities, the settings, the observer, the
// document's diff calculator, the open transaction and the subscriber sets.
// Its four big records sit behind `VeskMutex`es of kinds 1 to 4 that share
// one lock-order group: a thread takes them in the order transaction slot,
// op log, state, diff calculator, never the reverse.
//
// Import, snapshot start-up, export and the change of the peer number run
// behind the transaction barrier: the open transaction is committed with
// the slot kept locked, the operation runs, the slot is released and the
// transaction renewed (when auto-commit is on and editing is allowed).
//
// Where the members are defined:
//   doc/doc.cc        birth, peer number, queries, settings, the barrier
//   doc/import.cc     import_with_history_mode and its routes
//   doc/snapshot.cc   from_snapshot, init_snapshot_preserving_pending
//   doc/export.cc     export_ and export_inner
//   doc/checkout.cc   checkouts and fork
//   doc/events.cc     emit_events
//   txn/              transactions, commits and auto-commit: commit_internal,
//                     renew_txn_if_auto_commit, start_auto_commit,
//                     try_start_auto_commit, commit_then_renew and the
//                     types `Transaction`, `PreCommitCallbackPayload`
//   diff/             `DiffCalculator`
//
// Thread-safety: a `VeskDoc` may be used from several threads; every
// operation takes the document's mutexes it needs, in the order above.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/doc/commit_options.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/event/subscriber.h"
#include "vesk-internal/lock/vesk_mutex.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/settings/configure.h"
#include "vesk-internal/state/doc_state.h"

namespace vesk_internal {

using vesk_common::ContainerID;
using vesk_common::ID;
using vesk_common::InternalString;
using vesk_common::VeskEncodeError;
using vesk_common::VeskError;
using vesk_common::VeskResult;

class DiffCalculator;             // diff/diff_calculator.h
class Transaction;                // txn/
struct PreCommitCallbackPayload;  // txn/
class Observer;                   // event/observer.h
struct ShallowRoot;               // doc/shallow_root.h

struct FirstCommitFromPeerPayload {
  PeerID peer = 0;
};

using LocalUpdateCallback = std::function<bool(const std::vector<std::uint8_t>&)>;
using PeerIdUpdateCallback = std::function<bool(const ID&)>;
using FirstCommitFromPeerCallback = std::function<bool(const FirstCommitFromPeerPayload&)>;
using PreCommitCallback = std::function<bool(const PreCommitCallbackPayload&)>;

using LocalUpdateSubs =
    SubscriberSetWithQueue<SingleKey, LocalUpdateCallback, std::vector<std::uint8_t>>;
using PeerIdChangeSubs = SubscriberSetWithQueue<SingleKey, PeerIdUpdateCallback, ID>;
using FirstCommitFromPeerSubs =
    SubscriberSetWithQueue<SingleKey, FirstCommitFromPeerCallback, FirstCommitFromPeerPayload>;
using PreCommitSubs =
    SubscriberSetWithQueue<SingleKey, PreCommitCallback, PreCommitCallbackPayload>;

// The transaction slot: empty, or the open transaction.
using TxnSlot = std::shared_ptr<Transaction>;
using TxnGuard = lock::VeskMutex<TxnSlot>::Guard;
using StateGuard = lock::VeskMutex<std::unique_ptr<DocState>>::Guard;

class VeskDocInner {
 public:
  VeskDocInner();  // the steps of a new document; see VeskDoc()
  ~VeskDocInner();
  VeskDocInner(const VeskDocInner&) = delete;
  VeskDocInner& operator=(const VeskDocInner&) = delete;

  // The face the container handlers use; the fields below are the
  // document's own (doc/, txn/).
  // The state, locked (kind 3).
  StateGuard lock_state() { return state.lock(); }
  // The transaction slot, locked (kind 1).
  TxnGuard lock_txn() { return txn.lock(); }
  SharedArena& shared_arena() { return arena; }
  const Configure& settings() const { return config; }
  // An edit finds no transaction to open while the document is detached
  // and detached editing is off.
  bool refuses_edits() const {
    return detached.load(std::memory_order_acquire) && !config.detached_editing();
  }

  lock::VeskMutex<std::unique_ptr<OpLog>> oplog;
  lock::VeskMutex<std::unique_ptr<DocState>> state;
  SharedArena arena;
  Configure config;
  std::shared_ptr<std::atomic<std::int64_t>> op_count;
  std::shared_ptr<Observer> observer;
  lock::VeskMutex<std::shared_ptr<DiffCalculator>> diff_calculator;
  lock::VeskMutex<TxnSlot> txn;
  LocalUpdateSubs local_update_subs;
  PeerIdChangeSubs peer_id_change_subs;
  FirstCommitFromPeerSubs first_commit_from_peer_subs;
  PreCommitSubs pre_commit_subs;
  std::atomic<bool> auto_commit{false};
  std::atomic<bool> detached{false};

  // The peer cell the state and its container store share.
  std::shared_ptr<std::atomic<std::uint64_t>> peer;
  // Event batches recorded by imports and checkouts and not yet handed to
  // the observer; only under the state lock.
  std::vector<DocDiff> recorded_events;
  // The states at the start of the kept history of a document started from
  // a shallow snapshot; only under the state lock.
  std::unique_ptr<ShallowRoot> shallow_root;
  // The calculator of the last import that changed the history, with the
  // op log's version and history epoch right after it: the next import, if
  // it comes before anything else changes the history, goes on in its
  // trackers. Only under the op-log lock.
  std::unique_ptr<DiffCalculator> last_import_calc;
  VersionVector last_import_vv;
  std::uint64_t last_import_epoch = 0;
};

class VeskDoc {
 public:
  // A new empty document: attached, auto-commit off, no transaction open,
  // a random peer number.
  VeskDoc();
  explicit VeskDoc(std::shared_ptr<VeskDocInner> inner) : inner_(std::move(inner)) {}
  VeskDoc(const VeskDoc&) = default;
  VeskDoc(VeskDoc&&) noexcept = default;
  // The handle given up goes as in the destructor.
  VeskDoc& operator=(VeskDoc other) noexcept {
    std::swap(inner_, other.inner_);
    return *this;
  }
  // The last handle (handlers hold handles too) commits the open
  // transaction before the record goes, so pending local edits are kept
  // and their events emitted.
  ~VeskDoc();

  const std::shared_ptr<VeskDocInner>& inner() const { return inner_; }
  friend bool operator==(const VeskDoc& a, const VeskDoc& b) { return a.inner_ == b.inner_; }

  // A new document started from a snapshot blob (mode 3): a document's own
  // file, whose stored blocks are parsed when first needed and whose stored
  // state is taken as the state. A snapshot from outside goes to
  // `import_with_history_mode` of an empty document, which parses every
  // block and computes a whole history's state from its changes.
  static VeskResult<VeskDoc> from_snapshot(std::span<const std::uint8_t> blob);

  // --- peer number, versions, queries, settings (doc.cc) ---
  PeerID peer_id() const;
  // Draws a new random peer number (never 2^64 - 1). Refused with a
  // TransactionError while a transaction is open and auto-commit is off.
  VeskResult<void> renew_peer_id();
  Frontiers oplog_frontiers() const;
  VersionVector oplog_vv() const;
  Frontiers state_frontiers() const;
  bool is_detached() const { return inner_->detached.load(std::memory_order_acquire); }
  bool is_auto_commit() const { return inner_->auto_commit.load(std::memory_order_acquire); }
  bool has_container(const ContainerID& id) const;
  VeskResult<void> check_not_in_txn() const;
  std::vector<DocDiff> drop_pending_events();
  VeskResult<void> set_detached_editing(bool enabled);
  void set_decoded_value_cache_limit(std::size_t limit);

  // --- import (import.cc, snapshot.cc) ---
  VeskResult<ImportStatus> import_with_history_mode(std::span<const std::uint8_t> blob,
                                                    InternalString origin,
                                                    std::uint8_t history_mode);
  VeskResult<ImportStatus> _import_with(std::span<const std::uint8_t> blob, InternalString origin,
                                        std::uint8_t history_mode);
  VeskResult<ImportStatus> import_without_emitting(std::span<const std::uint8_t> blob,
                                                   InternalString origin,
                                                   std::uint8_t history_mode);
  VeskResult<ImportStatus> init_snapshot_preserving_pending(support::SharedBytes body,
                                                            InternalString origin,
                                                            std::uint8_t history_mode);

  // --- export (export.cc) ---
  EncodeResult<std::vector<std::uint8_t>> export_(const ExportMode& mode);
  EncodeResult<std::vector<std::uint8_t>> export_inner(const ExportMode& mode, bool history_check);

  // --- checkout and fork (checkout.cc) ---
  // Moves the state to `target`, a version of the history, behind the
  // transaction barrier, and emits the events of the move; the document is
  // detached unless nothing changed and `target` is the latest version.
  VeskResult<void> checkout(const Frontiers& target);
  // Moves the state back to the latest version the same way and attaches
  // the document again.
  VeskResult<void> checkout_to_latest();
  // The steps below need the transaction lock held by the caller and no
  // transaction open.
  VeskResult<void> _checkout_without_emitting(const Frontiers& target, bool to_shrink_frontiers,
                                              bool to_commit_then_renew);
  VeskResult<void> _checkout_without_emitting_with_event(const Frontiers& target,
                                                         bool to_shrink_frontiers,
                                                         InternalString origin,
                                                         EventTrigger trigger);
  VeskResult<void> _checkout_to_latest_without_commit_with_event(InternalString origin);
  VeskResult<VeskDoc> fork_at_inner(const Frontiers& target, bool history_check);

  // --- events (events.cc) ---
  // Hands the state's recorded batches to the observer.
  void emit_events();
  // Subscribes `callback` to the changes of `container` and every container
  // below it, or of the whole document when `container` is none; the state
  // records events from then on. Gives the subscriber's id.
  std::uint64_t subscribe(const std::optional<ContainerID>& container,
                          std::function<void(const DiffEvent&)> callback);
  void unsubscribe(const std::optional<ContainerID>& container, std::uint64_t id);

  // --- transactions and commits (txn/) ---
  // Commits the open transaction; the pair is the options to carry to the
  // next transaction and, unless a transaction was committed with
  // `renew_after_commit`, the still-held transaction slot.
  std::pair<std::optional<CommitOptions>, std::optional<TxnGuard>> commit_internal(
      CommitOptions options, bool keep_empty_options);
  void renew_txn_if_auto_commit(std::optional<CommitOptions> options);
  void start_auto_commit();
  VeskResult<void> try_start_auto_commit();
  std::optional<CommitOptions> commit_then_renew();

  // The transaction barrier: `op` runs with no transaction open and the
  // transaction slot held by this thread. A failure (exception) raised by
  // `op` is raised again after the slot is released and the transaction
  // renewed.
  template <class F>
  auto with_barrier(F&& op) -> std::invoke_result_t<F>;

 private:
  std::shared_ptr<VeskDocInner> inner_;
};

template <class F>
auto VeskDoc::with_barrier(F&& op) -> std::invoke_result_t<F> {
  CommitOptions none = CommitOptions::none_no_renew();
  auto [options, guard] = commit_internal(std::move(none), true);
  DeferredPanic failure;
  auto result = failure.run(std::forward<F>(op));
  if (guard) guard->release();
  renew_txn_if_auto_commit(std::move(options));
  failure.resume();
  if constexpr (!std::is_void_v<std::invoke_result_t<F>>) return std::move(*result);
}

}  // namespace vesk_internal
