// The keystroke's commit: a transaction of text ops that the store appends
// to the change it started after (a typed run or a jump of the cursor) is
// folded into that change, and the transaction stays open as the one the
// reopening would have made. Each field set here is the value
// record_locked, recycle and open_locked would give it.
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {

bool Transaction::commit_extending_last_op_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog,
                                                  DocState& state) {
  if (finished_ || local_ops_.empty() || commit_msg_ != nullptr || first_commit_of_peer_ || start_counter_ < 1)
    return false;
  if (doc_.owner_before(doc) || doc.owner_before(doc_)) return false;
  // Nobody to show the change to or to build events for; the events
  // recorded elsewhere would be taken by the reopening.
  if (state.is_recording() || !doc->recorded_events.empty() || !doc->pre_commit_subs.is_empty()) return false;
  const ID before{peer_, start_counter_ - 1};
  const std::optional<ID> dep = start_frontiers_.as_single();
  if (!dep || *dep != before) return false;
  // The reopening would take the document's peer again.
  if (doc->peer->load(std::memory_order_seq_cst) != peer_) return false;
  const std::int64_t timestamp = change_timestamp(*doc);
  const ID last{peer_, next_counter_ - 1};
  // The store keeps the date of the change it extends: this one's own
  // only when they are equal (stored_timestamp_of_last).
  const std::optional<std::int64_t> kept =
      timestamp == latest_timestamp_ ? std::optional<std::int64_t>(timestamp) : std::nullopt;
  if (!oplog.try_commit_extending_last_change(local_ops_, start_lamport_, timestamp,
                                              OpLog::AfterLocalCommit{last, next_lamport_, kept}))
    return false;
  local_ops_.clear();
  state.commit_txn(Frontiers(last), std::nullopt);
  // The next transaction, as a renewal opens it.
  if (!origin_.as_str().empty()) origin_ = InternalString();
  timestamp_.reset();
  clear_hints();
  state.pre_txn(InternalString(), EventTrigger::Local);
  state.start_txn();
  start_frontiers_ = Frontiers(last);
  start_counter_ = next_counter_;
  start_lamport_ = next_lamport_;
  latest_timestamp_ = kept ? *kept : oplog.get_greatest_timestamp(start_frontiers_);
  return true;
}

}  // namespace vesk_internal
