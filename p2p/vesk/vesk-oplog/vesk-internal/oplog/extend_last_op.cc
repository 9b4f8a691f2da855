// A keystroke's commit into the op log: a local change of text ops that
// the graph and the store take by extending the peer's last node and last
// change in place.
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

bool OpLog::try_commit_extending_last_change(std::span<Op> ops, Lamport lamport, std::int64_t timestamp,
                                             const AfterLocalCommit& after) {
  if (ops.empty()) return false;
  // An import scope records what inserting changes; parked changes and
  // detached editing make the next transaction's opening look its counter
  // up.
  if (import_rollback_ || !pending_.claims().empty() || !pending_.dependency_marks().empty() ||
      config_.detached_editing())
    return false;
  // The history cache indexes tree, movable-list and map ops only, and a
  // text op creates no containers: neither has anything to take.
  for (const Op& op : ops)
    if (op.container.get_type().kind() != vesk_common::ContainerType::Kind::Text) return false;
  const PeerID peer = after.last.peer;
  const Counter start = ops.front().counter;
  const std::size_t len = static_cast<std::size_t>(ops.back().ctr_end() - start);
  auto store_step = [&] { return store_.try_extend_last_change(peer, ops, lamport, timestamp); };
  if (!dag_->try_extend_local_node(ID{peer, start}, lamport, len, store_step)) return false;
  // The transaction raised the peer's counter from `start`.
  count_new_ops(peer, start);
  note_local_commit(after);
  return true;
}

}  // namespace vesk_internal
