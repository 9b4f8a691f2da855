// `OpLog` (module `vesk_internal::oplog`): the history of one document. It
// holds the causal graph with the log's version vector, the change store,
// the queue of parked remote changes, the shared arena, the settings, the
// optional per-container history cache and, while an import may still be
// undone, the import's rollback record.
//
// Remote changes enter by the import road, in this order: known history is
// checked and cut off (`check_and_trim_known_part_in_arena`), the batch is
// looked at (`preflight_import_changes`), a rollback scope opens when the
// preflight asks for one (`begin_import_rollback*`), changes are inserted
// or parked and parked ones woken (`insert_new_change`,
// `try_apply_pending`, `import_unknown_lamport_pending_changes`; the
// importer of import_changes.h drives these), the op references the batch
// introduced are validated (`validate_op_refs_in_import_scope`), and the
// scope is committed or rolled back (`commit_import_rollback`,
// `rollback_import`). A rollback restores the change store, the graph, the
// parked changes and the arena exactly.
//
// The diff calculators and history caches read history through
// `dag()`, `change_store()`, `iter_changes`, `idlp_to_id`, `get_lamport_at`
// and `get_max_lamport_at`, and replay it with `ReplayIter` (replay_iter.h)
// over `dag()`.
//
// Thread-safety: used under the document's op-log lock, one thread at a
// time; the history cache sits behind a mutex of its own, and `op_count`
// is an atomic cell others may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "support/shared_bytes.h"
#include "vesk-common/error.h"
#include "vesk-internal/dag/app_dag.h"
#include "vesk-internal/oplog/history_cache.h"
#include "vesk-internal/oplog/import_rollback.h"
#include "vesk-internal/pending/pending_changes.h"
#include "vesk-internal/settings/configure.h"
#include "vesk-internal/store/change_store.h"

namespace vesk_internal {

using vesk_common::VeskResult;

// Per peer the smallest start and largest end of the counter spans seen.
using SpanRecorder = std::map<PeerID, CounterSpan>;
void widen_span(SpanRecorder& recorder, IdSpan span);

struct ImportPreflight {
  bool any_applicable = false;
  bool deps_before_shallow_root = false;
  bool needs_rollback = false;
};

struct UnknownLamportImport {
  // Per peer the counters of the changes still parked.
  SpanRecorder still_parked;
  bool depends_on_trimmed = false;
};

class OpLog {
 public:
  OpLog(SharedArena arena, Configure config);
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  const SharedArena& arena() const { return arena_; }
  const Configure& config() const { return config_; }
  const AppDag& dag() const { return *dag_; }
  AppDag& dag_mut() { return *dag_; }
  const ChangeStore& change_store() const { return store_; }
  const PendingChanges& pending() const { return pending_; }
  // The snapshot start-up takes the parked changes out and puts them back.
  PendingChanges& pending_mut() { return pending_; }
  const VersionVector& vv() const { return dag_->vv(); }
  const Frontiers& frontiers() const { return dag_->frontiers(); }
  std::int64_t op_count() const { return op_count_->load(std::memory_order_seq_cst); }
  const std::shared_ptr<std::atomic<std::int64_t>>& op_count_cell() const { return op_count_; }
  // The import scope's record, when one is open.
  const std::optional<ImportRollback>& import_rollback() const { return import_rollback_; }
  // Counts the times stored changes may have gone away (rollbacks, resets,
  // loads). While it stays the same, one version means one history: an id
  // is given to another change only after its change went away.
  std::uint64_t history_epoch() const { return history_epoch_; }

  void set_history_cache(std::shared_ptr<OpLogHistoryCache> cache);
  std::mutex& history_cache_mutex() const { return history_mu_; }
  // Only under history_cache_mutex().
  OpLogHistoryCache* history_cache_locked() const { return history_.get(); }

  // --- the import pipeline (import_pipeline.cc) ---
  // Reads only. Errors of the graph's look-ups are returned as they are.
  VeskResult<ImportPreflight> preflight_import_changes(std::span<const Change> batch,
                                                       bool detached) const;
  void push_pending_change(ID waiting_for, Change change);
  // Fails with DecodeError when parking `changes` beside the parked ones
  // would pass the parked changes' bound (PendingChanges::kMaxParked*).
  VeskResult<void> check_room_to_park(std::span<const Change> changes) const;
  // An import's round of parking: the changes parked from here on are its
  // own. With `hold_earlier`, a change an earlier import parked that this
  // one makes applicable is held back, claims kept, instead of applied (the
  // import is tried again without such changes after they made it fail,
  // and each is then imported on its own).
  void begin_parking_round(bool hold_earlier);
  // The changes the round held back, the caller's from now on.
  std::vector<Change> take_held_back();
  // Ends the round; what it held back and nobody took goes back to where it
  // was parked, unless `restored` (an undone import put it back already).
  void end_parking_round(bool restored);
  // A change the round held back that its own import refused: it goes
  // with its claims.
  void drop_held_back(const Change& change);
  // Whether the round applied a change an earlier import parked.
  bool woke_earlier_parked() const { return woke_earlier_parked_; }
  // Applies what the newly known ids complete, depth first; returns whether
  // a woken change was dropped for depending on trimmed history.
  VeskResult<bool> try_apply_pending(std::vector<ID> stack, SpanRecorder* recorder);
  // Fails with ImportUpdatesThatDependsOnOutdatedVersion when the change's
  // dependencies are known but their lamport is not.
  VeskResult<void> apply_change_from_remote(Change change, SpanRecorder* recorder);
  VeskResult<UnknownLamportImport> import_unknown_lamport_pending_changes(
      std::vector<Change> changes, SpanRecorder* recorder);
  // The change's lamport must be set; it must continue its peer's counters.
  void insert_new_change(Change change, bool from_local);
  // A local commit's change, as above; `change` may come back with the
  // emptied op list of a change appended to the one before (see the change
  // store's insert_change_keeping_ops).
  void insert_local_change(Change& change);
  std::optional<Change> trim_the_known_part_of_change(const Change& change) const;
  // Fails with DecodeError naming the first style end, movable-list op or
  // tree op whose target is not where it must be, or with the change
  // store's error for a stored block that cannot be read.
  VeskResult<void> validate_op_refs_in_import_scope();
  // The same checks over every stored change, outside any import: a
  // shallow history from outside, whose changes no import checked. Fails
  // as that does; an import scope must not be open.
  VeskResult<void> validate_op_refs_of_stored_changes();
  // Fails with ConcurrentOpsWithSamePeerID or FrontiersNotFound.
  VeskResult<void> check_change_greater_than_last_peer_id(PeerID peer, Counter counter,
                                                          const Frontiers& deps) const;

  // --- known history (known_history.cc) ---
  // Refuses the batch with UsedOpID when one of its op ids says something
  // else than the log, a parked change or another change of the batch, or
  // with DecodeError when a change skips counters of its own peer; cuts the
  // known parts off otherwise. `batch_arena` is the arena the batch's
  // container handles refer to.
  VeskResult<void> check_and_trim_known_part_in_arena(std::vector<Change>& batch,
                                                      const SharedArena& batch_arena) const;

  // --- the import scope (import_rollback.cc) ---
  void begin_import_rollback();
  void begin_import_rollback_with_arena(const ArenaCheckpoint& checkpoint);
  void begin_import_rollback_with_version(const ArenaCheckpoint& checkpoint,
                                          std::shared_ptr<const VersionVector> vv);
  void commit_import_rollback();
  void commit_owned_import_rollback(bool owned);
  // Undoes the open scope; nothing happens without one. The document
  // clears its state's container-liveness caches beside it.
  void rollback_import();
  // Cuts only the arena back (through the change store).
  void rollback_arena(const ArenaCheckpoint& checkpoint);

  // --- right after a local commit ---
  // What the next local transaction would look up for the frontiers a
  // local commit left, when they are just its last id: the next lamport
  // and, when known without the store, the greatest timestamp. A typing
  // run commits once a keystroke and asks for these each time.
  struct AfterLocalCommit {
    ID last;
    Lamport next_lamport = 0;
    std::optional<std::int64_t> greatest_timestamp;
  };
  void note_local_commit(const AfterLocalCommit& after) { after_local_commit_ = after; }
  // None unless `frontiers` is exactly the last id of the latest local
  // commit and that commit is still where the log's version says.
  const AfterLocalCommit* after_local_commit(const Frontiers& frontiers) const;
  // A local commit of the text ops `ops` (from `lamport`, dated
  // `timestamp`) whose transaction depends on its peer's last id alone,
  // when it only extends the peer's last stored change and graph node, and
  // the next transaction of the peer opens without a look-up: what
  // `insert_local_change` and `note_local_commit(after)` do for it, without
  // a change; the ops are moved out. False, with nothing changed,
  // otherwise.
  bool try_commit_extending_last_change(std::span<Op> ops, Lamport lamport, std::int64_t timestamp,
                                        const AfterLocalCommit& after);

  // --- look-ups, exports and snapshot loading (oplog_lookups.cc) ---
  std::int64_t get_greatest_timestamp(const Frontiers& frontiers) const;
  std::optional<ID> idlp_to_id(PeerID peer, Lamport lamport) const;
  std::optional<Lamport> get_lamport_at(PeerID peer, Counter counter) const;
  // The u32 maximum when no change holds the id.
  Lamport get_max_lamport_at(PeerID peer, Counter counter) const;
  // The peers whose counters in `from` are below the log's, found from the
  // heads down through the changes `from` lacks (what a peer that asks for
  // updates lacks is mostly a few recent changes), when `from` agrees with
  // the log's version on every other peer. None when that does not hold
  // or the walk would pass many nodes; the caller then compares every peer.
  std::optional<std::vector<PeerID>> peers_behind(const VersionVector& from) const;
  // The changes of the blocks covering `span`, in block order; a block that
  // cannot be read is an error.
  VeskResult<std::vector<BlockChangeRef>> iter_changes(IdSpan span) const;
  // The change-store image of the history up to `frontiers`; none when the
  // log does not know them.
  VeskResult<std::optional<support::SharedBytes>> fork_changes_up_to(
      const Frontiers& frontiers) const;
  VeskResult<std::optional<std::vector<Frontiers>>> uncovered_entry_parents(
      const VersionVector& from, const Frontiers& base, const VersionVector& to) const;
  // Loads the log from a snapshot's op-log section; the log must be empty.
  VeskResult<void> decode_change_store(support::SharedBytes bytes);
  // After a failed snapshot load: the arena goes back to `checkpoint` and
  // the log is empty again. The document clears its state beside it.
  void reset_to_empty_for_failed_snapshot_import(const ArenaCheckpoint& checkpoint);

 private:
  // The op count from the whole version, after it was replaced or cut back.
  void store_op_count();
  // The op count after a change of `peer` that starts at counter `before`
  // went in.
  void count_new_ops(PeerID peer, Counter before);
  void publish_op_count();
  // Stored changes may go away: what relies on them is dropped.
  void forget_kept_history();
  void insert_change_keeping_ops(Change& change, bool from_local);
  // The ops of an inserted change that refer to other ops, for validation.
  void collect_refs(const Change& change);
  // The tree and delete parts of validate_op_refs_in_import_scope.
  VeskResult<void> validate_tree_parent_refs();
  VeskResult<void> validate_delete_refs();
  VeskResult<void> validate_container_op_refs();
  PendingChangesRollback* pending_record() {
    return import_rollback_ ? &import_rollback_->pending : nullptr;
  }

  SharedArena arena_;
  Configure config_;
  ChangeStore store_;
  std::unique_ptr<AppDag> dag_;
  PendingChanges pending_;
  std::optional<ImportRollback> import_rollback_;
  // The tag of the changes parked in this round (see begin_parking_round).
  std::uint64_t parking_round_ = 1;
  bool hold_earlier_parked_ = false;
  bool woke_earlier_parked_ = false;
  // What the round held back, each with the id it was parked under.
  std::vector<std::pair<ID, PendingChange>> held_back_;
  // Dropped wherever stored changes may go away (rollbacks, resets, loads).
  std::optional<AfterLocalCommit> after_local_commit_;
  std::uint64_t history_epoch_ = 0;
  // The sum of the version's counters and of the shallow start's, in the
  // counters' wrapping 32-bit arithmetic.
  std::uint32_t vv_sum_ = 0;
  std::int32_t shallow_sum_ = 0;
  std::shared_ptr<std::atomic<std::int64_t>> op_count_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  mutable std::mutex history_mu_;
  std::shared_ptr<OpLogHistoryCache> history_;
};

}  // namespace vesk_internal
