// `AppDagRollback`: what the causal graph keeps while an import may still be
// undone. It holds copies of the graph's small fields taken when the import
// began, the node-map entries the import changed whose keys were already
// known then (first value wins; nodes are copied on write, so the old
// pointer keeps the old node), and the changes to the unhandled dependency
// points in the order they happened. History added during the import is not
// recorded: undoing removes it by version-vector spans.
//
// Held inside `AppDag` behind its own mutex, the last in the graph's lock
// order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "vesk-internal/dag/app_dag_node.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

struct DepPointChange {
  enum class Kind : std::uint8_t { Added = 0, Removed = 1 };
  Kind kind = Kind::Added;
  ID id;
};

struct AppDagRollback {
  ImVersionVector shallow_start_vv;
  Frontiers frontiers;
  Frontiers shallow_start_frontiers;
  Frontiers shallow_root_deps;
  std::vector<DepPointChange> dep_point_log;
  std::shared_ptr<const VersionVector> vv_before;
  VersionVector unparsed_vv;
  std::shared_ptr<AppDagNodeInner> pending_txn_node;
  // Null: no node was under the key.
  std::map<ID, std::shared_ptr<AppDagNodeInner>> replaced_entries;
};

}  // namespace vesk_internal
