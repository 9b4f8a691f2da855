// `Transaction`: the local edits made through handlers between two
// commits, which become exactly one `Change` of the op log when committed.
// Every op is applied to the document state at once, kept in order (runs of
// one container's sequence ops merge), and remembered with its
// `EventHint`, from which the commit builds its events.
//
// A document has at most one open transaction, in its transaction slot;
// the state's transaction flag is set while it is open. The transaction
// holds only a weak handle on its document, so an open transaction never
// keeps the document alive; with the document gone, committing is a no-op.
//
// Used under the document's transaction lock; inside, the op log and then
// the state are taken for each step and released state first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/internal_string.h"
#include "vesk-common/span.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/change/change.h"
#include "vesk-internal/doc/commit_options.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/event/subscriber.h"
#include "vesk-internal/lock/mutex.h"
#include "vesk-internal/op/content.h"
#include "vesk-internal/txn/event_hint.h"
#include "vesk-internal/utils/fn_ref.h"
#include "vesk-internal/version/frontiers.h"

namespace vesk_internal {

class DocState;
class OpLog;
class State;
class VeskDocInner;

using vesk_common::IdSpan;
using vesk_common::InternalString;
using vesk_common::VeskError;
using vesk_common::VeskResult;

// Kept apart from the change-block header's record of the same name.
namespace txn {

// What a pre-commit subscriber learns of the change about to be recorded.
struct ChangeMeta {
  ID id;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> commit_msg;
  Frontiers deps;
  std::size_t len = 0;

  static ChangeMeta from_change(const Change& change);
};

}  // namespace txn

// Lets pre-commit subscribers replace the message and timestamp of the
// change they are shown. Copies share one record.
class ChangeModifier {
 public:
  ChangeModifier();
  void set_message(std::shared_ptr<const std::string> msg);
  void set_timestamp(std::int64_t timestamp);
  void modify_change(Change& change) const;

 private:
  struct Inner {
    std::optional<std::shared_ptr<const std::string>> new_msg;
    std::optional<std::int64_t> new_timestamp;
  };
  std::shared_ptr<sync::Mutex<Inner>> inner_;
};

struct PreCommitCallbackPayload {
  txn::ChangeMeta change_meta;
  std::string origin;
  ChangeModifier modifier;
};

class Transaction {
 public:
  // Run once after a real commit, with no document lock held.
  using OnCommit = std::function<void(const std::shared_ptr<VeskDocInner>&, IdSpan)>;

  // Opens a transaction on `doc`: DuplicatedTransactionError while one is
  // open, ConcurrentOpsWithSamePeerID when the op log refuses the peer's
  // next counter. `origin` goes to the state's event batch only.
  // A finished transaction nobody else holds may be given as `spent`: it
  // is made the new one, so that a commit per keystroke allocates none.
  static VeskResult<std::shared_ptr<Transaction>> new_with_origin(const std::shared_ptr<VeskDocInner>& doc,
                                                                  InternalString origin,
                                                                  std::shared_ptr<Transaction> spent = nullptr);
  // Commits when not finished; an abort kept from a pre-commit callback is
  // raised again unless the thread is already unwinding.
  ~Transaction() noexcept(false);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void set_options(const CommitOptions& options);
  void set_on_commit(OnCommit f) { on_commit_ = std::move(f); }
  OnCommit take_on_commit() { return std::exchange(on_commit_, nullptr); }
  const OnCommit& on_commit() const { return on_commit_; }

  // Applies one local op to the state and records it with its hint.
  // `handler_doc` is the document of the handler making the edit.
  VeskResult<void> apply_local_op(ContainerIdx container, RawOpContent content, EventHint hint,
                                  const std::shared_ptr<VeskDocInner>& handler_doc);
  // As `apply_local_op`, with `check` asked first of the target's state
  // under the lock the op is applied under (a handler's checks and its op
  // in one step; none when null): false or an error leaves everything as
  // it was. With another document's handler it is asked of that
  // document's state, before the mismatch is reported.
  using LocalOpCheck = FnRef<VeskResult<bool>(State&)>;
  VeskResult<bool> apply_local_op_checked(ContainerIdx container, RawOpContent content, EventHint hint,
                                          const std::shared_ptr<VeskDocInner>& handler_doc,
                                          const LocalOpCheck* check);
  // A text insert: as `apply_local_op_checked` with
  // `ListOp(RawListInsertText{text, unicode_len, pos})`, the text going
  // into the arena without an owned copy on its way. `text` is valid UTF-8
  // of `unicode_len` characters.
  VeskResult<bool> apply_local_text_insert(ContainerIdx container, std::string_view text, std::uint32_t unicode_len,
                                           std::uint32_t pos, EventHint hint,
                                           const std::shared_ptr<VeskDocInner>& handler_doc,
                                           const LocalOpCheck* check);
  // A text delete whose op `find` builds from the text's state under the
  // lock it is applied under, so that its checks, its range lookup and the
  // deletion take the locks once: the op's content and hint, or none to
  // leave everything as it was (false). With another document's handler
  // `find` is asked of that document's state, before the mismatch is
  // reported.
  struct LocalDelete {
    DeleteSpanWithId del;
    EventHint hint;
  };
  using LocalDeleteFind = FnRef<VeskResult<std::optional<LocalDelete>>(State&)>;
  VeskResult<bool> apply_local_text_delete(ContainerIdx container, const std::shared_ptr<VeskDocInner>& handler_doc,
                                           LocalDeleteFind find);

  // A commit of buffered ops that opens the next transaction in this same
  // object under the commit's own locks, as a renewal right after the
  // commit would; an editor committing each keystroke then takes the op
  // log and the state once a commit. The caller must be the object's only
  // holder. Not done (`done` stays false) when there was nothing to commit
  // or the document is gone: the commit then went as without it.
  struct Reopen {
    // Also take the event batches filed with the document, which the
    // commit callback would take under a lock of its own.
    bool take_events = false;
    // The reopened transaction keeps this one's commit callback, which the
    // caller then neither takes nor sets again (the caller runs its part).
    bool keep_on_commit = false;
    bool done = false;
    std::vector<DocDiff> batches;
    // Why the next transaction could not open (this one is then finished).
    std::optional<VeskError> failed;
  };

  // Records the buffered ops as one change. Gives the options to carry to
  // the next transaction when there was nothing to commit, none otherwise.
  VeskResult<std::optional<CommitOptions>> _commit(DeferredPanic& deferred, Reopen* reopen = nullptr);
  // The same commit and reopening for a caller that holds the document's
  // op log and state already (in that order) and has taken the commit
  // callback: an edit path can commit an op under the locks it applied it
  // under. False, with nothing done, when there is nothing to commit, the
  // transaction is not open on `doc`, or pre-commit subscribers must see
  // the change first (with no lock held): `_commit` then does it.
  bool commit_and_reopen_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog, DocState& state,
                                Reopen& reopen);
  // That commit and reopening for a keystroke: text ops that the store
  // only appends to the change this transaction started after (widening
  // its last op or adding ops after it), with no message and nobody to be
  // told (no pre-commit subscriber, no recorded events). The
  // log and the state are updated in place and this transaction stays open
  // as the next one, exactly as the reopening would leave it; the caller
  // keeps the commit callback where it is and has nothing to run after.
  // False, with nothing done, in any other case.
  bool commit_extending_last_op_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog, DocState& state);

  PeerID peer() const { return peer_; }
  Counter start_counter() const { return start_counter_; }
  Counter next_counter() const { return next_counter_; }
  Lamport next_lamport() const { return next_lamport_; }
  bool is_empty() const { return local_ops_.empty(); }
  bool finished() const { return finished_; }
  bool first_commit_of_peer() const { return first_commit_of_peer_; }
  void clear_first_commit_of_peer() { first_commit_of_peer_ = false; }
  const InternalString& origin() const { return origin_; }
  const std::optional<std::int64_t>& timestamp() const { return timestamp_; }
  const std::shared_ptr<const std::string>& commit_msg() const { return commit_msg_; }
  void set_origin(InternalString origin) { origin_ = std::move(origin); }
  void set_timestamp(std::int64_t t) { timestamp_ = t; }
  void set_commit_msg(std::shared_ptr<const std::string> msg) { commit_msg_ = std::move(msg); }
  const std::vector<Op>& local_ops() const { return local_ops_; }
  std::shared_ptr<VeskDocInner> doc() const { return doc_.lock(); }

 private:
  Transaction() = default;
  // What a kind of local op does under the locks once the checks passed:
  // its conversion and its application to the document's state, given the
  // op's id and the target's state when the check loaded it already. The
  // op is made at the end of the op list (`emplace_op`), where it stays
  // when applied; `apply_local` then merges it into the op before.
  using LocalOpApply = FnRef<VeskResult<void>(DocState&, State* loaded, const vesk_common::IdFull& id)>;
  // The steps every local op shares: the document and check, the locks,
  // the deleted-container refusal, `apply`, the versions, the hint and the
  // op's place in the transaction. `len`: the op's atoms, known before
  // the locks are taken unless the check gives it (`len_from_check`).
  VeskResult<bool> apply_local(ContainerIdx container, const std::size_t& len, EventHint& hint,
                               const std::shared_ptr<VeskDocInner>& handler_doc, const LocalOpCheck* check,
                               LocalOpApply apply, bool len_from_check = false);
  // Back to a fresh transaction's fields; every field below is named.
  // `keep_doc`: the document and arena handles stay, for a transaction
  // reopened on the same document; `keep_on_commit`: so does the callback.
  void recycle(bool keep_doc = false, bool keep_on_commit = false);
  // The opening's steps once the op log and the state are held and the
  // state's transaction flag is set: the start version, peer, counter,
  // lamport and timestamp floor, and the peer check, whose refusal takes
  // the flag back and leaves this transaction finished.
  VeskResult<void> open_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog, DocState& state);
  // The change of the buffered ops, dated by the options or the clock.
  Change take_change(const VeskDocInner& doc);
  // Its date.
  std::int64_t change_timestamp(const VeskDocInner& doc) const;
  // The hints' part of `recycle`.
  void clear_hints();
  // The commit's steps under the op log and the state: the events from the
  // hints when recorded, the change into the log, the state's version, and
  // the reopening when asked for.
  void record_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog, DocState& state, Change& change,
                     const ChangeModifier* modifier, Reopen* reopen);
  template <class... A>
  Op& emplace_op(A&&... args) {
    return local_ops_.emplace_back(std::forward<A>(args)...);
  }
  // The op just made at the end joins the one before when it continues it.
  void merge_last_op();
  // The timestamp the op log will hold for the change's last id, when it
  // is known without asking the store.
  std::optional<std::int64_t> stored_timestamp_of_last(const Change& change) const;

  InternalString origin_;
  std::vector<Op> local_ops_;
  std::optional<std::int64_t> timestamp_;
  Frontiers start_frontiers_;
  std::weak_ptr<VeskDocInner> doc_;
  // Per container in the order first edited (nearly always one); made a
  // map in that order only when the commit builds events.
  std::vector<std::pair<ContainerIdx, std::vector<EventHint>>> event_hints_;
  // Empty; room kept from a recycled transaction's hints.
  std::vector<EventHint> spare_hints_;
  std::optional<SharedArena> arena_;
  PeerID peer_ = 0;
  OnCommit on_commit_;
  std::shared_ptr<const std::string> commit_msg_;
  std::int64_t latest_timestamp_ = 0;
  Counter start_counter_ = 0;
  Counter next_counter_ = 0;
  Lamport start_lamport_ = 0;
  Lamport next_lamport_ = 0;
  bool finished_ = false;
  bool first_commit_of_peer_ = false;
};

// The commit timestamp from a wall clock in milliseconds: seconds, halves
// rounded up.
std::int64_t commit_seconds_from_millis(std::int64_t millis);

}  // namespace vesk_internal
