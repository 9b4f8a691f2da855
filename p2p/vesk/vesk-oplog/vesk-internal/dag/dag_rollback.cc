// The causal graph's side of undoing an import: opening and dropping the
// record, the hooks the graph calls before it changes known history, and
// the restore.
#include <utility>
#include <vector>

#include "vesk-internal/dag/app_dag.h"

namespace vesk_internal {

void AppDag::begin_import_rollback(std::shared_ptr<const VersionVector> vv_before) {
  const bool was_empty = vv_.empty();
  {
    std::lock_guard lock(rollback_mu_);
    AppDagRollback r;
    r.shallow_start_vv = shallow_start_vv_;
    r.frontiers = frontiers_;
    r.shallow_start_frontiers = shallow_start_frontiers_;
    r.shallow_root_deps = shallow_root_deps_;
    r.vv_before = std::move(vv_before);
    {
      std::lock_guard unparsed_lock(unparsed_mu_);
      r.unparsed_vv = unparsed_vv_;
    }
    r.pending_txn_node = pending_txn_node_;
    rollback_ = std::move(r);
  }
  // A graph that was empty at the start needs no per-change log: every counter is then new, so the
  // rollback removes all nodes by spans and clears the dependency points outright.
  recording_ = !was_empty;
}

void AppDag::commit_import_rollback() {
  recording_ = false;
  std::lock_guard lock(rollback_mu_);
  rollback_.reset();
}

bool AppDag::has_import_rollback() const {
  std::lock_guard lock(rollback_mu_);
  return rollback_.has_value();
}

// The first call for a key wins, since try_emplace ignores later ones. If a ten-op node at 1@0 is
// cut after 1@3, key 1@0 keeps the whole node and key 1@4 is recorded as null, so undoing puts
// back the first and erases the second.
void AppDag::record_map_entry_before_replacement(ID key,
                                                 std::shared_ptr<AppDagNodeInner> old) const {
  if (!recording_) return;
  std::lock_guard lock(rollback_mu_);
  if (!rollback_) return;
  const Counter known = rollback_->vv_before ? rollback_->vv_before->get(key.peer).value_or(0) : 0;
  // Keys at or above the start version belong to history added by the
  // import, which the rollback removes by spans.
  if (key.counter >= known) return;
  rollback_->replaced_entries.try_emplace(key, std::move(old));
}

void AppDag::record_unhandled_dep_point_added(ID id) const {
  if (!recording_) return;
  std::lock_guard lock(rollback_mu_);
  if (rollback_) rollback_->dep_point_log.push_back({DepPointChange::Kind::Added, id});
}

void AppDag::record_unhandled_dep_point_removed(ID id) const {
  if (!recording_) return;
  std::lock_guard lock(rollback_mu_);
  if (rollback_) rollback_->dep_point_log.push_back({DepPointChange::Kind::Removed, id});
}

// Taking the record out makes a second call, or one after a commit, change nothing.
void AppDag::rollback_import() {
  recording_ = false;
  std::optional<AppDagRollback> taken;
  {
    std::lock_guard lock(rollback_mu_);
    taken = std::exchange(rollback_, std::nullopt);
  }
  if (!taken) return;
  AppDagRollback& r = *taken;
  const VersionVector before = r.vv_before ? *r.vv_before : VersionVector();

  struct Span {
    PeerID peer;
    Counter start;
    Counter end;
  };
  std::vector<Span> added;
  // This must run while vv_ still holds the import's version. A peer that went from 10 to 12 gives
  // the span 10 to 12, end exclusive.
  for (const auto& [peer, end] : vv_) {
    Counter start = before.get(peer).value_or(0);
    if (start < 0) start = 0;
    if (start < end) added.push_back({peer, start, end});
  }
  {
    std::lock_guard lock(nodes_mu_);
    // The erase matches nodes by their start. A node of ops 0..2 extended to 0..4 starts below the
    // span 3 to 5, so it stays here and gets its old value back from replaced_entries.
    for (const Span& s : added) {
      nodes_.erase(nodes_.lower_bound(ID{s.peer, s.start}), nodes_.lower_bound(ID{s.peer, s.end}));
    }
    for (auto& [key, old] : r.replaced_entries) {
      if (old) {
        nodes_[key] = std::move(old);
      } else {
        nodes_.erase(key);
      }
    }
  }
  frontiers_ = std::move(r.frontiers);
  shallow_start_frontiers_ = std::move(r.shallow_start_frontiers);
  shallow_root_deps_ = std::move(r.shallow_root_deps);
  shallow_start_vv_ = std::move(r.shallow_start_vv);
  vv_ = before;
  {
    std::lock_guard lock(unparsed_mu_);
    unparsed_vv_ = std::move(r.unparsed_vv);
  }
  {
    std::lock_guard lock(dep_points_mu_);
    if (before.empty()) unhandled_dep_points_.clear();
    // Newest change first: a point added and then removed is inserted and then erased, ending
    // absent as before. Oldest first would leave it in the set.
    for (auto it = r.dep_point_log.rbegin(); it != r.dep_point_log.rend(); ++it) {
      if (it->kind == DepPointChange::Kind::Added) {
        unhandled_dep_points_.erase(it->id);
      } else {
        unhandled_dep_points_.insert(it->id);
      }
    }
  }
  pending_txn_node_ = std::move(r.pending_txn_node);
}

}  // namespace vesk_internal
