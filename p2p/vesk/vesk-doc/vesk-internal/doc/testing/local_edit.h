// Local edits of a document for its tests, made the way a transaction makes
// them: each op is applied to the state at once and the change is recorded
// in the op log with the document's peer, depending on the log's frontiers;
// and the counter a handler's edit in the open transaction would take.
// Header-only, so that test programs which do not use documents need none.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal::testing {

using LocalOps = std::vector<std::pair<ContainerID, RawOpContent>>;

// The change's id, or the state's error (nothing is recorded then). The
// change is dated `timestamp` (seconds since the epoch).
inline VeskResult<ID> local_edit(VeskDoc& doc, LocalOps ops, std::int64_t timestamp = 0) {
  VeskDocInner& d = *doc.inner();
  auto log_guard = d.oplog.lock();
  auto st_guard = d.state.lock();
  OpLog& log = **log_guard;
  DocState& st = **st_guard;
  Change c;
  c.id = {doc.peer_id(), log.vv().get(doc.peer_id()).value_or(0)};
  c.deps = log.frontiers();
  c.lamport = log.dag().frontiers_to_next_lamport(c.deps);
  c.timestamp = timestamp;
  Counter counter = c.id.counter;
  st.start_txn();
  for (auto& [cid, raw] : ops) {
    const ContainerIdx idx = d.arena.register_container(cid);
    RawOpContent copy = raw;
    Op op = d.arena.inner_convert_op(std::move(raw), counter, idx);
    const Lamport lamport = c.lamport + static_cast<Lamport>(counter - c.id.counter);
    if (auto r = st.apply_local_op(RawOp{{c.id.peer, lamport, counter}, idx, std::move(copy)}, op);
        !r) {
      st.commit_txn(st.frontiers(), std::nullopt);
      return std::unexpected(r.error());
    }
    counter += static_cast<Counter>(op.atom_len());
    c.push_op(std::move(op));
  }
  const ID last = c.id_last();
  log.insert_new_change(std::move(c), false);
  st.commit_txn(log.frontiers(), std::nullopt);
  return last;
}

// The counter the open transaction gives its next op; -1 when none is open.
inline Counter next_counter(VeskDoc& doc) {
  auto slot = doc.inner()->txn.lock();
  return *slot ? (*slot)->next_counter() : -1;
}

}  // namespace vesk_internal::testing
