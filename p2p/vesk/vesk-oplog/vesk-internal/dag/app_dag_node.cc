/*
 * Builds the graph's node values and cuts or joins them so that counters, lamports, deps and the
 * cached past stay in step. Slicing yields a new node, while merging edits the node in place.
 */
#include "vesk-internal/dag/app_dag_node.h"

#include <fmt/format.h>

#include "vesk-common/panic.h"

namespace vesk_internal {

AppDagNodeInner AppDagNodeInner::from_seed(const DagNodeSeed& seed) {
  AppDagNodeInner n;
  n.peer = seed.peer;
  n.cnt = seed.cnt;
  n.lamport = seed.lamport;
  n.deps = seed.deps;
  n.has_successor = seed.has_successor;
  n.len = seed.len;
  return n;
}

AppDagNodeInner AppDagNodeInner::slice(std::size_t from, std::size_t to) const {
  if (from >= to || to > len) vesk_common::panic("DAG node slice out of range");
  AppDagNodeInner out;
  out.peer = peer;
  out.cnt = ID{peer, cnt}.inc(static_cast<std::int32_t>(from)).counter;
  out.lamport = lamport + static_cast<Lamport>(from);
  out.len = to - from;
  // A part cut at offset 2 from a node starting at counter 10 starts at 12 and depends on op 11
  // alone.
  out.deps = from == 0 ? deps : Frontiers(ID{peer, out.cnt - 1});
  out.has_successor = to == len ? has_successor : true;
  if (node_vv) {
    ImVersionVector vv = *node_vv;
    // The cached past excludes the node's first op, so moving that op forward adds the peer's ops
    // below `out.cnt`.
    vv.insert(peer, out.cnt);
    out.node_vv = std::move(vv);
  }
  return out;
}

void AppDagNodeInner::merge(const AppDagNodeInner& other) {
  auto dep = other.deps.as_single();
  if (!dep || *dep != id_last()) vesk_common::panic("merged DAG node does not continue the node");
  len += other.len;
  has_successor = other.has_successor;
}

std::string AppDagNodeInner::debug() const {
  return fmt::format(
      "AppDagNode {{ peer: {}, cnt: {}, lamport: {}, deps: {}, len: {}, has_successor: {} }}", peer,
      cnt, lamport, deps, len, has_successor);
}

}  // namespace vesk_internal
