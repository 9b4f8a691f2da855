// `AppDagNode`: one node of a document's causal graph, a run of consecutive
// ops of one peer in which every op but the first depends only on the op
// before it. Nodes are shared by reference count and never changed while
// shared: the graph copies a node before it edits it, so a holder of an old
// pointer keeps the old value. The cached version vector of the node's past
// (`node_vv`) is set once, through any holder.
//
// Thread-safety: nodes are used under the op log's lock; `node_vv` is filled
// without a lock of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vesk-common/id.h"
#include "vesk-internal/block/changes_block.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

using vesk_common::Lamport;

// A field added here is also reset where the graph reuses a spare node for
// a new transaction (update_version_on_new_local_op).
struct AppDagNodeInner {
  PeerID peer = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  Frontiers deps;
  // The past of the node's first op, the node excluded; cutting or
  // extending the node never invalidates it.
  mutable std::optional<ImVersionVector> node_vv;
  bool has_successor = false;
  std::size_t len = 0;

  static AppDagNodeInner from_seed(const DagNodeSeed& seed);

  // Counters cnt .. end() - 1, saturating.
  Counter end() const { return ID{peer, cnt}.inc(static_cast<std::int32_t>(len)).counter; }
  Counter last_counter() const {
    return ID{peer, cnt}.inc(static_cast<std::int32_t>(len) - 1).counter;
  }
  Lamport last_lamport() const { return lamport + static_cast<Lamport>(len) - 1; }
  ID id_start() const { return {peer, cnt}; }
  ID id_last() const { return {peer, last_counter()}; }
  bool contains(ID id) const { return id.peer == peer && id.counter >= cnt && id.counter < end(); }

  // The node of counters cnt + from .. cnt + to - 1.
  AppDagNodeInner slice(std::size_t from, std::size_t to) const;
  // Appends `other`, which must depend exactly on this node's last op.
  void merge(const AppDagNodeInner& other);
  // A second fill is ignored.
  void set_node_vv(ImVersionVector vv) const {
    if (!node_vv) node_vv = std::move(vv);
  }

  std::string debug() const;
};

using AppDagNode = std::shared_ptr<const AppDagNodeInner>;

}  // namespace vesk_internal
