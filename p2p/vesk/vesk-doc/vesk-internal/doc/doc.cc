/*
 * Builds a document record in two stages, commits what is pending when the last handle goes, and
 * answers queries about peer, versions and containers. The record's constructor wires log, state,
 * observer and calculator to one arena; the handle's constructor then replaces the state with one
 * that knows its document. Queries lock only the record they read and return copies, while the
 * peer number is an atomic read without a lock. A change of peer number also has to deal with an
 * open transaction, which it ends through the barrier.
 */
#include "vesk-internal/doc/doc.h"

#include <unistd.h>

#include <cstring>
#include <limits>

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/doc/events.h"
#include "vesk-internal/doc/shallow_root.h"
#include "vesk-internal/event/observer.h"

namespace vesk_internal {

namespace {

// The system random source is treated as infallible.
PeerID random_peer() {
  std::uint8_t b[8];
  if (::getentropy(b, sizeof b) != 0) vesk_common::panic("getentropy failed");
  PeerID p = 0;
  // The first byte is the lowest: bytes 1, 2 and six zeros give 1 + 2 * 256 = 513.
  for (int i = 7; i >= 0; --i) p = p << 8 | b[i];
  return p;
}

constexpr std::string_view kMergeablePrefix = "\xF0\x9F\xA4\x9D:";

}  // namespace

VeskDocInner::VeskDocInner()
    : oplog(lock::LockKind::OpLog, nullptr, this),
      state(lock::LockKind::State, nullptr, this),
      diff_calculator(lock::LockKind::DiffCalc, nullptr, this),
      txn(lock::LockKind::Txn, nullptr, this) {
  auto log = std::make_unique<OpLog>(arena, config);
  // Both lines need `log` before the move below leaves it null.
  op_count = log->op_count_cell();
  install_history_cache(*log);
  *oplog.lock() = std::move(log);
  // Made before the state, which is handed this same cell, so a later store to it needs no call
  // into the state.
  peer = std::make_shared<std::atomic<std::uint64_t>>(random_peer());
  // The state learns its document once the record has an owner (VeskDoc).
  *state.lock() = std::make_unique<DocState>(arena, config, peer);
  observer = std::make_shared<Observer>(arena);
  *diff_calculator.lock() = std::make_shared<DiffCalculator>(DiffCalculatorRetainMode::Persist);
}

VeskDocInner::~VeskDocInner() = default;

VeskDoc::VeskDoc() : inner_(std::make_shared<VeskDocInner>()) {
  // The handles that events carry for child containers name the document;
  // the state keeps it weakly, as the document owns the state.
  VeskDocInner& d = *inner_;
  *d.state.lock() = std::make_unique<DocState>(d.arena, d.config, d.peer, inner_);
}

VeskDoc::~VeskDoc() {
  // A moved-from handle has no record, and any other count means that another handle still keeps
  // the document open.
  if (inner_ == nullptr || inner_.use_count() != 1) return;
  try {
    // Without renewal the commit hands back the locked slot, so no new transaction opens on a
    // record about to go.
    auto [options, guard] = commit_internal(CommitOptions::none_no_renew(), true);
    if (!guard) vesk_common::panic("InternalError: the last handle's commit left the transaction slot unlocked");
    guard->release();
  } catch (...) {
    // A subscriber failed after the commit was recorded; with the last
    // handle gone there is no caller left to raise it to.
  }
}

PeerID VeskDoc::peer_id() const {
  return inner_->peer->load(std::memory_order_acquire);
}

VeskResult<void> VeskDoc::renew_peer_id() {
  PeerID p = random_peer();
  while (p == std::numeric_limits<PeerID>::max()) p = random_peer();
  Counter next = 0;
  {
    auto log = inner_->oplog.lock();
    // The first free counter of the new peer: 0 if the history has nothing from it, 5 if it holds
    // counters 0 to 4.
    next = (*log)->vv().get(p).value_or(0);
  }
  if (inner_->auto_commit.load(std::memory_order_acquire)) {
    auto st = inner_->state.lock();
    inner_->peer->store(p, std::memory_order_release);
    if ((*st)->is_in_txn()) {
      // The barrier takes the transaction slot, which comes before the state in the lock order, so
      // the state must be let go first. Its empty operation just ends the open transaction and
      // renews it with the new number already stored.
      st.release();
      with_barrier([] {});
      inner_->peer_id_change_subs.emit(SingleKey{}, ID{p, next});
      return {};
    }
    inner_->peer_id_change_subs.emit(SingleKey{}, ID{p, next});
    return {};
  }
  {
    auto st = inner_->state.lock();
    // Checked before the store, so a refusal leaves the old number in place.
    if ((*st)->is_in_txn())
      return std::unexpected(
          VeskError::TransactionError("Cannot change peer id during transaction"));
    inner_->peer->store(p, std::memory_order_release);
  }
  inner_->peer_id_change_subs.emit(SingleKey{}, ID{p, next});
  return {};
}

Frontiers VeskDoc::oplog_frontiers() const {
  auto log = inner_->oplog.lock();
  return (*log)->frontiers();
}

VersionVector VeskDoc::oplog_vv() const {
  auto log = inner_->oplog.lock();
  return (*log)->vv();
}

Frontiers VeskDoc::state_frontiers() const {
  auto st = inner_->state.lock();
  return (*st)->frontiers();
}

bool VeskDoc::has_container(const ContainerID& id) const {
  if (id.is_root()) {
    const std::string_view name = id.name().as_str();
    const bool mergeable =
        name.size() >= kMergeablePrefix.size() && name.starts_with(kMergeablePrefix) &&
        vesk_common::validate_mergeable_payload(name.substr(kMergeablePrefix.size()));
    // An ordinary root counts as present even if nothing was ever written to it; a root with the
    // prefix and a valid payload must exist in the state, like a non-root container.
    if (!mergeable) return true;
  }
  auto st = inner_->state.lock();
  return (*st)->does_container_exist(id);
}

VeskResult<void> VeskDoc::check_not_in_txn() const {
  auto st = inner_->state.lock();
  if ((*st)->is_in_txn()) return std::unexpected(VeskError::ImportWhenInTxn());
  return {};
}

std::vector<DocDiff> VeskDoc::drop_pending_events() {
  auto st = inner_->state.lock();
  return take_recorded_events(*inner_, **st);
}

VeskResult<void> VeskDoc::set_detached_editing(bool enabled) {
  inner_->config.set_detached_editing(enabled);
  // The setting is stored first, so the renewal after the barrier already finds editing allowed.
  // Inside the barrier no transaction is open, so `renew_peer_id` does not enter a second barrier,
  // which would lock the held slot again.
  if (enabled && inner_->detached.load(std::memory_order_acquire))
    return with_barrier([&] { return renew_peer_id(); });
  return {};
}

void VeskDoc::set_decoded_value_cache_limit(std::size_t limit) {
  auto st = inner_->state.lock();
  (*st)->store().set_decoded_value_cache_limit(limit);
}

}  // namespace vesk_internal
