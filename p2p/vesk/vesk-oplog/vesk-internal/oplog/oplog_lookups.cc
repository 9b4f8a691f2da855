// Look-ups by op id and lamport, the change iteration and fork export that
// the exporters use, and loading or resetting the log for snapshots.
#include <algorithm>
#include <limits>
#include <set>

#include "vesk-internal/dag/replay_iter.h"
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

// Answers questions about the log from the change store and the dag, and, at the end, replaces the
// log's whole content. Look-ups by id, lamport and span find the change that holds the op and work
// out the rest from its offset in that change. The peer comparison and the fork start from
// versions kept by the dag. The two members that replace the content first forget the kept history
// and, when they succeed, finish by storing the op count again, so store, dag and count describe
// the same log.
std::int64_t OpLog::get_greatest_timestamp(const Frontiers& frontiers) const {
  std::int64_t best = 0;
  bool any = false;
  for (ID id : frontiers.ids()) {
    // A change whose block cannot be read gives no time; the result only
    // keeps a new commit's time from going back.
    auto change = store_.get_change(id);
    if (!change) continue;
    best = any ? std::max(best, (*change)->timestamp) : (*change)->timestamp;
    any = true;
  }
  return best;
}

// Lists the peers whose entries differ, found by walking back from the heads that `from` lacks. An
// empty list means no difference; nullopt means the walk gave no answer (an unreadable node, too
// many nodes or a mismatch at the end), not that no peer is behind.
std::optional<std::vector<PeerID>> OpLog::peers_behind(const VersionVector& from) const {
  const VersionVector& latest = vv();
  std::vector<PeerID> peers;
  if (latest.same_copy_as(from)) return peers;
  // A walk about as long as the comparison of every peer gives way to it.
  const std::size_t budget = 64 + latest.size() / 8;
  std::set<ID> visited;
  std::vector<ID> stack;
  for (ID head : frontiers().ids())
    if (!from.includes_id(head)) stack.push_back(head);
  while (!stack.empty()) {
    const ID id = stack.back();
    stack.pop_back();
    auto got = dag_->try_get(id);
    if (!got || !*got) return std::nullopt;
    const AppDagNode& node = **got;
    // Several heads or deps can lie in one node, so nodes are told apart by their first id.
    if (!visited.insert(node->id_start()).second) continue;
    if (visited.size() > budget) return std::nullopt;
    peers.push_back(node->peer);
    // Ops of the node that `from` holds: what lies below them is held too
    // when `from` is closed under dependencies, which the prints check.
    if (from.includes_id(node->id_start())) continue;
    for (ID dep : node->deps.ids())
      if (!from.includes_id(dep)) stack.push_back(dep);
    // The peer's own preceding op is followed apart from `deps`; without it, earlier nodes of the
    // same peer could be missed.
    if (node->cnt > 0 && !from.includes_id(ID{node->peer, node->cnt - 1}))
      stack.push_back(ID{node->peer, node->cnt - 1});
  }
  // A peer is pushed once for each of its nodes, and a repeated peer would add its step to the
  // print twice.
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  // `from` with these peers' entries taken from the log's version must be
  // the log's version.
  std::uint64_t print = from.print();
  // With `from` {A:3} and the log at {A:5, B:2}, the steps are A from 3 to 5 and B from 0 to 2. A
  // peer the walk missed leaves the sums unequal.
  for (PeerID p : peers) {
    print += VersionVector::print_step(p, from.get(p).value_or(0), latest.get(p).value_or(0));
  }
  if (print != latest.print()) return std::nullopt;
  return peers;
}

// The pointer refers to the member itself, so it is good only while after_local_commit_ stays as
// it is.
const OpLog::AfterLocalCommit* OpLog::after_local_commit(const Frontiers& frontiers) const {
  if (!after_local_commit_) return nullptr;
  const std::optional<ID> single = frontiers.as_single();
  if (!single || *single != after_local_commit_->last) return nullptr;
  const std::optional<Counter> end = dag_->vv().get(single->peer);
  // Version entries are exclusive ends: a last op at counter 7 needs an end of 8. A larger end
  // means the peer has gone on since.
  if (!end || *end != single->counter + 1) return nullptr;
  return &*after_local_commit_;
}

std::optional<ID> OpLog::idlp_to_id(PeerID peer, Lamport lamport) const {
  auto change = store_.get_change_by_lamport_lte(peer, lamport);
  if (!change) return std::nullopt;
  const Change& c = **change;
  // The store gives the nearest change at or below the lamport, which may end before it. For a
  // change at lamport 10, counter 5 and length 3, lamport 12 gives counter 7 and 13 gives nothing.
  // The 64-bit sum cannot wrap.
  if (std::uint64_t{lamport} >= std::uint64_t{c.lamport} + c.atom_len()) return std::nullopt;
  return ID{c.id.peer, c.id.counter + static_cast<Counter>(lamport - c.lamport)};
}

std::optional<Lamport> OpLog::get_lamport_at(PeerID peer, Counter counter) const {
  auto change = store_.get_change({peer, counter});
  if (!change) return std::nullopt;
  return (*change)->lamport + static_cast<Lamport>(counter - (*change)->id.counter);
}

Lamport OpLog::get_max_lamport_at(PeerID peer, Counter counter) const {
  auto change = store_.get_change({peer, counter});
  if (!change) return std::numeric_limits<Lamport>::max();
  const Change& c = **change;
  if (c.ops.empty()) return c.lamport - static_cast<Lamport>(c.id.counter);
  // This is the lamport where the change's last op starts, not that of `counter` nor of the last
  // atom.
  return c.lamport + static_cast<Lamport>(c.ops.back().counter - c.id.counter);
}

// The references name whole changes, so the first and last may reach beyond `span`.
VeskResult<std::vector<BlockChangeRef>> OpLog::iter_changes(IdSpan span) const {
  auto slices = store_.iter_blocks_inner(span, true);
  if (!slices) return std::unexpected(slices.error());
  std::vector<BlockChangeRef> out;
  for (const BlockSlice& s : *slices)
    for (std::size_t i = s.first; i < s.end; ++i) out.emplace_back(s.block, i);
  return out;
}

VeskResult<std::optional<support::SharedBytes>> OpLog::fork_changes_up_to(
    const Frontiers& frontiers) const {
  auto vv = dag_->try_frontiers_to_vv(frontiers);
  if (!vv) return std::unexpected(vv.error());
  // Frontiers the dag cannot resolve give an empty optional; errors are kept for failed reads.
  if (!*vv) return std::optional<support::SharedBytes>();
  ChangeStore fork = ChangeStore::new_mem(arena_, config_.merge_interval_cell());
  for (const auto& [peer, end] : **vv) {
    // Ops below the shallow start are left out, so a peer whose end is not above it adds nothing.
    const Counter start = std::max<Counter>(0, dag_->shallow_start_vv().get(peer).value_or(0));
    if (start >= end) continue;
    auto slices = store_.iter_blocks_inner({peer, {start, end}}, true);
    if (!slices) return std::unexpected(slices.error());
    for (const BlockSlice& s : *slices) {
      for (std::size_t i = s.first; i < s.end; ++i) {
        const Change& c = (*s.block->content.changes)[i];
        const auto len = static_cast<std::int64_t>(c.atom_len());
        // Blocks hand out whole changes, so each is cut to the span. For span 2..7, a change at
        // counter 0 with length 5 is cut to its atoms 2..5.
        const std::int64_t from =
            std::clamp<std::int64_t>(std::int64_t{start} - c.id.counter, 0, len);
        const std::int64_t to = std::clamp<std::int64_t>(std::int64_t{end} - c.id.counter, 0, len);
        if (from >= to) continue;
        Change part = from == 0 && to == len
                          ? c
                          : c.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
        fork.insert_change_inner(std::move(part), false, false, nullptr);
      }
    }
  }
  auto bytes = fork.encode_all(**vv, frontiers);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<support::SharedBytes>(std::move(*bytes));
}

VeskResult<std::optional<std::vector<Frontiers>>> OpLog::uncovered_entry_parents(
    const VersionVector& from, const Frontiers& base, const VersionVector& to) const {
  return vesk_internal::uncovered_entry_parents(*dag_, from, base, to);
}

VeskResult<void> OpLog::decode_change_store(support::SharedBytes bytes) {
  forget_kept_history();
  auto imported = store_.import_all(std::move(bytes));
  if (!imported) return std::unexpected(imported.error());
  FastSnapshotVersion info;
  info.end_frontiers = imported->frontiers;
  info.end_vv = imported->vv;
  // Without a start, the start version and frontiers stay at their defaults.
  if (imported->start) {
    info.start_vv = imported->start->first;
    info.start_frontiers = imported->start->second;
  }
  if (auto r = dag_->set_version_by_fast_snapshot_import(info); !r) return r;
  store_op_count();
  return {};
}

void OpLog::reset_to_empty_for_failed_snapshot_import(const ArenaCheckpoint& checkpoint) {
  forget_kept_history();
  {
    // The guard must end before store_ is assigned below, since it holds the mutex of the store
    // being replaced.
    std::lock_guard lock(store_.inner_mutex());
    arena_.rollback(checkpoint);
    store_.inner_locked().mem_blocks.clear();
  }
  store_ = ChangeStore::new_mem(arena_, config_.merge_interval_cell());
  // The resolver comes from the store, so the arena needs the new store's one; the dag below is
  // likewise rebuilt on it.
  arena_.set_creator_resolver(store_.creator_resolver());
  {
    std::lock_guard lock(history_mu_);
    if (history_) history_->free_all();
  }
  dag_ = std::make_unique<AppDag>(store_);
  pending_ = PendingChanges();
  import_rollback_.reset();
  store_op_count();
}

}  // namespace vesk_internal
