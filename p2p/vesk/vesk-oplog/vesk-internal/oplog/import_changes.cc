/*
 * Takes a decoded batch into the op log: checks and trims it, inserts what can be placed, wakes
 * parked changes, then parks what still waits. `import_into_oplog` drives the other two functions
 * and decides how a failure is undone. Before anything is applied, cutting the arena back is
 * enough; later failures rely on the rollback scope. One recorder collects the inserted spans
 * across all steps.
 */
#include "vesk-internal/oplog/import_changes.h"

namespace vesk_internal {

using vesk_common::VeskError;

VeskResult<ChangesToOplog> import_changes_to_oplog(std::vector<Change> changes, OpLog& oplog) {
  ChangesToOplog out;
  for (Change& c : changes) {
    if (oplog.vv().get(c.id.peer).value_or(0) >= c.ctr_end()) continue;
    auto before_root = oplog.dag().try_import_deps_before_shallow_root(c.deps);
    if (!before_root) return std::unexpected(before_root.error());
    if (*before_root) {
      out.before_shallow_root.push_back(std::move(c));
      continue;
    }
    // Recorded for changes that end up pending too. Parked changes woken by such an id are tested
    // again before they are applied.
    out.latest_ids.push_back(c.id_last());
    auto lamport = oplog.dag().try_get_change_lamport_from_deps(c.deps);
    if (!lamport) return std::unexpected(lamport.error());
    if (!*lamport) {
      out.pending.push_back(std::move(c));
      continue;
    }
    c.lamport = **lamport;
    std::optional<Change> rest = oplog.trim_the_known_part_of_change(c);
    if (!rest) continue;
    // The span must be read before the next line moves `rest` away.
    widen_span(out.imported, rest->id_span());
    oplog.insert_new_change(std::move(*rest), false);
  }
  return out;
}

VeskResult<AppliedChanges> apply_decoded_changes_to_oplog(OpLog& oplog,
                                                          std::vector<Change> changes) {
  auto placed = import_changes_to_oplog(std::move(changes), oplog);
  if (!placed) return std::unexpected(placed.error());
  AppliedChanges out;
  out.imported = std::move(placed->imported);
  out.depends_on_outdated = !placed->before_shallow_root.empty();
  auto woke = oplog.try_apply_pending(std::move(placed->latest_ids), &out.imported);
  if (!woke) return std::unexpected(woke.error());
  // Runs last, since the inserts and wake-ups above may have supplied what these changes lacked;
  // each is tested again before it is parked.
  auto parked =
      oplog.import_unknown_lamport_pending_changes(std::move(placed->pending), &out.imported);
  if (!parked) return std::unexpected(parked.error());
  out.still_parked = std::move(parked->still_parked);
  out.depends_on_outdated = out.depends_on_outdated || *woke || parked->depends_on_trimmed;
  return out;
}

VeskResult<OpLogImportStatus> import_into_oplog(OpLog& oplog, const ArenaCheckpoint& before_decode,
                                                std::vector<Change> batch, bool detached) {
  const auto refuse = [&](VeskError e) -> VeskResult<OpLogImportStatus> {
    oplog.rollback_arena(before_decode);
    return std::unexpected(std::move(e));
  };
  if (auto err = oplog.change_store().corrupt_block_error(); !err) return refuse(err.error());
  if (auto r = oplog.check_and_trim_known_part_in_arena(batch, oplog.arena()); !r)
    return refuse(r.error());
  auto preflight = oplog.preflight_import_changes(batch, detached);
  if (!preflight) return refuse(preflight.error());
  if (preflight->deps_before_shallow_root && (detached || !preflight->any_applicable))
    return refuse(VeskError::ImportUpdatesThatDependsOnOutdatedVersion());

  bool owned = false;
  // An outer scope already records the changes, so a second one is not opened, and `owned` leaves
  // closing it to whoever opened it.
  if (!oplog.import_rollback() &&
      (preflight->needs_rollback || oplog.change_store().may_have_unparsed_bodies())) {
    // Copies the version vector, because the log's own moves on as changes go in.
    oplog.begin_import_rollback_with_version(before_decode,
                                             std::make_shared<const VersionVector>(oplog.vv()));
    owned = true;
  }
  auto applied = apply_decoded_changes_to_oplog(oplog, std::move(batch));
  if (!applied) {
    if (owned) oplog.rollback_import();
    return std::unexpected(applied.error());
  }
  if (owned) {
    // Validation comes before the commit, while the scope can still undo the batch.
    if (auto r = oplog.validate_op_refs_in_import_scope(); !r) {
      oplog.rollback_import();
      return std::unexpected(r.error());
    }
    oplog.commit_import_rollback();
  }
  // Reported only after the commit, so the changes that could be applied stay in the log despite
  // the error.
  if (applied->depends_on_outdated)
    return std::unexpected(VeskError::ImportUpdatesThatDependsOnOutdatedVersion());
  OpLogImportStatus status;
  status.success = std::move(applied->imported);
  if (!applied->still_parked.empty()) status.pending = std::move(applied->still_parked);
  return status;
}

}  // namespace vesk_internal
