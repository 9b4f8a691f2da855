// `AppDag`: the causal graph of one document's op log. Every change of every
// peer belongs to exactly one node (see app_dag_node.h); nodes are split
// where another peer depends on an op in their middle, so every cross-peer
// dependency names the last op of a node. The graph grows change by change
// (commits and imports) or, after a snapshot load, lazily block by block
// from the change store when a query reaches a peer's unparsed counters.
// It answers lookups of ids and lamports, conversions between frontiers and
// version vectors, causal coverage, and where a trimmed history starts.
//
// While an import may still be undone, the graph reports every change it
// makes to history that existed before the import to its rollback record
// (dag_rollback.h), and `rollback_import` restores the graph as it was.
//
// Thread-safety: one graph belongs to one op log and is used under its
// lock. The inner mutexes only let read paths load nodes; they nest as the
// node map, then the unparsed version vector, then the unhandled
// dependency points, then the rollback record. A local commit made in
// place runs the change store's step under the node map's lock; the store
// never takes the graph's. They are the engine's plain mutex: every local
// op and commit takes the node map's.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-internal/change/change.h"
#include "vesk-internal/dag/app_dag_node.h"
#include "vesk-internal/dag/dag_rollback.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/lock/raw_mutex.h"
#include "vesk-internal/store/change_store.h"
#include "vesk-internal/utils/fn_ref.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

using vesk_common::VeskResult;

// The version a fast snapshot records for its op log: the end version and,
// for a shallow snapshot, where its retained history starts.
struct FastSnapshotVersion {
  Frontiers end_frontiers;
  VersionVector end_vv;
  std::optional<VersionVector> start_vv;
  Frontiers start_frontiers;
};

class AppDag {
 public:
  using NodeMap = std::map<ID, std::shared_ptr<AppDagNodeInner>>;

  explicit AppDag(ChangeStore store);
  AppDag(const AppDag&) = delete;
  AppDag& operator=(const AppDag&) = delete;

  // --- lookups ---
  // The node holding `id`, loading the peer's blocks when needed.
  VeskResult<std::optional<AppDagNode>> try_get(ID id) const;
  VeskResult<std::optional<Lamport>> try_get_lamport(ID id) const;
  // The lamport a change depending on `f` gets; every id must be known.
  Lamport frontiers_to_next_lamport(const Frontiers& f) const;
  VeskResult<std::optional<Lamport>> try_get_change_lamport_from_deps(const Frontiers& deps) const;
  // Whether `b` lies in the causal past of `a` (a included); none when `a`
  // or the lamport of `b` is unknown.
  VeskResult<std::optional<bool>> try_does_id_cover(ID a, ID b) const;

  // --- growth ---
  void handle_new_change(const Change& change, bool from_local,
                         const VersionVector* import_start_vv = nullptr);
  void update_version_on_new_local_op(const Frontiers& deps, ID start, Lamport lamport,
                                      std::size_t len);
  // A local commit, as `handle_new_change` takes it, of a change of `len`
  // atoms starting at `start` and `lamport` that depends on the peer's
  // last id alone, when it extends the peer's last node and `commit` (the
  // rest of the commit, which must not touch the graph) succeeds: the node
  // grows and the pending transaction's node is let go. False, with the
  // graph unchanged, otherwise. `commit` runs under the node map's lock.
  bool try_extend_local_node(ID start, Lamport lamport, std::size_t len, FnRef<bool()> commit);
  // Loads one block's nodes of `peer` (ascending), below its unparsed end.
  void lazy_load_nodes_internal(std::vector<AppDagNodeInner> nodes, PeerID peer) const;

  // --- version vectors ---
  VeskResult<ImVersionVector> try_ensure_vv_for(const AppDagNode& node) const;
  VeskResult<void> seed_vv_of_deps(const AppDagNode& node, const VersionVector& vv) const;
  // Everything up to and including `id`.
  std::optional<ImVersionVector> get_vv(ID id) const;
  VeskResult<std::optional<VersionVector>> try_frontiers_to_vv(const Frontiers& f) const;
  VeskResult<Frontiers> try_vv_to_frontiers(const VersionVector& v) const;
  // As above; ids the graph does not know are returned unreduced.
  Frontiers vv_to_frontiers(const VersionVector& v) const;

  // --- searches (dag_algorithms.cc) ---
  // The meet of two versions and the mode of moving from left to right;
  // none when trimmed history leaves the common ancestors undetermined.
  VeskResult<std::optional<MeetAndMode>> try_find_meet_and_mode(const Frontiers& left,
                                                                const Frontiers& right) const;
  // The latest op through which all history of both versions passes.
  VeskResult<std::optional<ID>> try_latest_single_head_critical_version(const Frontiers& a,
                                                                        const Frontiers& b) const;

  // --- shallow history ---
  VeskResult<void> set_version_by_fast_snapshot_import(const FastSnapshotVersion& info);
  bool is_trimmed(ID id) const;
  bool is_trimmed_and_unresolved(ID id) const;
  bool is_before_shallow_root(const Frontiers& f) const;
  bool can_export_shallow_snapshot_on(const Frontiers& f) const;
  VeskResult<bool> try_import_deps_before_shallow_root(const Frontiers& deps) const;

  // --- import rollback (dag_rollback.cc) ---
  // Opens a record; `vv_before` is the op log's version at the start of the
  // import. A graph that is empty now records nothing: undoing empties it.
  void begin_import_rollback(std::shared_ptr<const VersionVector> vv_before);
  void commit_import_rollback();
  // Restores the graph as it was when the record was opened; nothing
  // happens without a record.
  void rollback_import();
  bool has_import_rollback() const;
  // Called before the node-map entry under `key` is changed, inserted or
  // replaced, with the entry as it is (null: none).
  void record_map_entry_before_replacement(ID key,
                                           std::shared_ptr<AppDagNodeInner> old) const;
  void record_unhandled_dep_point_added(ID id) const;
  void record_unhandled_dep_point_removed(ID id) const;

  // --- state ---
  const VersionVector& vv() const { return vv_; }
  const Frontiers& frontiers() const { return frontiers_; }
  const ImVersionVector& shallow_start_vv() const { return shallow_start_vv_; }
  const Frontiers& shallow_start_frontiers() const { return shallow_start_frontiers_; }
  const Frontiers& shallow_root_deps() const { return shallow_root_deps_; }
  std::optional<AppDagNode> pending_txn_node() const;
  VersionVector unparsed_vv() const;
  std::vector<ID> unhandled_dep_points() const;
  // The loaded nodes in key order.
  std::vector<AppDagNode> loaded_nodes() const;
  const ChangeStore& change_store() const { return store_; }

 private:
  // With `nodes_mu_` held.
  static NodeMap::iterator find_containing(NodeMap& nodes, ID id);
  void handle_dep_locked(NodeMap& nodes, ID dep) const;
  // Reports the entry under `key` (or its absence) before it changes.
  void record_key_locked(const NodeMap& nodes, ID key) const;

  ChangeStore store_;
  ImVersionVector shallow_start_vv_;
  Frontiers frontiers_;
  Frontiers shallow_start_frontiers_;
  Frontiers shallow_root_deps_;
  VersionVector vv_;

  mutable sync::RawMutex nodes_mu_;
  mutable NodeMap nodes_;
  mutable sync::RawMutex unparsed_mu_;
  mutable VersionVector unparsed_vv_;
  mutable sync::RawMutex dep_points_mu_;
  mutable std::set<ID> unhandled_dep_points_;

  std::shared_ptr<AppDagNodeInner> pending_txn_node_;
  // The last committed transaction's node, whose room the next one takes.
  std::shared_ptr<AppDagNodeInner> spare_txn_node_;

  mutable sync::RawMutex rollback_mu_;
  mutable std::optional<AppDagRollback> rollback_;
  bool recording_ = false;
};

// The heads of `f`: every id that another id of the set includes is
// removed. Fails with FrontiersNotFound for an id the graph does not know.
VeskResult<Frontiers> try_shrink_frontiers(const Frontiers& f, const AppDag& dag);

}  // namespace vesk_internal
