// Opening, committing and undoing the import scope of the op log.
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

// Opens, closes or undoes one import scope, held as a single optional record. The begin functions
// chain down to the one taking a version, which tells the graph and stores the record. Committing
// drops that record, while undoing uses it to put back the change store, arena, graph and parked
// changes.
void OpLog::begin_import_rollback() {
  begin_import_rollback_with_arena(arena_.checkpoint_for_rollback());
}

void OpLog::begin_import_rollback_with_arena(const ArenaCheckpoint& checkpoint) {
  begin_import_rollback_with_version(checkpoint, std::make_shared<const VersionVector>(vv()));
}

void OpLog::begin_import_rollback_with_version(const ArenaCheckpoint& checkpoint,
                                               std::shared_ptr<const VersionVector> vv) {
  dag_->begin_import_rollback(vv);
  ImportRollback r;
  r.change_store.start_version = vv;
  r.arena_checkpoint = checkpoint;
  // Moved last, because the graph and the change store's record need the pointer before this
  // empties it.
  r.vv_before = std::move(vv);
  import_rollback_ = std::move(r);
}

void OpLog::commit_import_rollback() {
  dag_->commit_import_rollback();
  import_rollback_.reset();
}

// With `owned` false the scope stays open and can still be undone.
void OpLog::commit_owned_import_rollback(bool owned) {
  if (owned) commit_import_rollback();
}

void OpLog::forget_kept_history() {
  after_local_commit_.reset();
  store_.forget_containers_beyond();
  ++history_epoch_;
}

void OpLog::rollback_import() {
  if (!import_rollback_) return;
  forget_kept_history();
  ImportRollback r = std::move(*import_rollback_);
  // Cleared first, so no import scope is open while the steps below run.
  import_rollback_.reset();
  {
    std::lock_guard lock(store_.inner_mutex());
    store_.rollback_import_in(store_.inner_locked(), r.change_store, r.arena_checkpoint);
  }
  dag_->rollback_import();
  std::move(r.pending).rollback(pending_);
  {
    std::lock_guard lock(history_mu_);
    if (history_) history_->free_all();
  }
  store_op_count();
}

void OpLog::rollback_arena(const ArenaCheckpoint& checkpoint) {
  forget_kept_history();
  std::lock_guard lock(store_.inner_mutex());
  store_.rollback_arena_in(store_.inner_locked(), checkpoint);
}

}  // namespace vesk_internal
