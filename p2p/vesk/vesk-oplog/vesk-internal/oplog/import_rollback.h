// `ImportRollback`: the op log's record while an import may still be undone:
// the parked-change edits, the change store's block shapes, the arena's
// sizes and the op log's version at the start, and the op references the
// import introduced, kept for validation.
//
// A plain value owned by the op log for the length of one import scope.
#pragma once

#include <memory>
#include <vector>

#include "vesk-common/id.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/pending/pending_changes.h"
#include "vesk-internal/store/change_store.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

using vesk_common::IdLp;

// A text style-end anchor (peer, counter) in its container.
struct StyleEndRef {
  PeerID peer = 0;
  Counter counter = 0;
  ContainerIdx container;
};

// A movable-list move or set (peer, counter) naming the element `target`.
struct MovableListElemRef {
  PeerID peer = 0;
  Counter counter = 0;
  IdLp target;
  ContainerIdx container;
  Lamport lamport = 0;  // of the op itself
};

// A tree create or move (peer, counter) putting its target under the node
// `parent`, or (`moved`) a move or delete of the node `parent`.
struct TreeParentRef {
  PeerID peer = 0;
  Counter counter = 0;
  vesk_common::TreeID parent;
  ContainerIdx container;
  Lamport lamport = 0;  // of the op itself
  bool moved = false;
};

// A text, list or movable-list delete (peer, counter) naming the ids
// [start, start + len) of their peer in its container.
struct DeleteRef {
  PeerID peer = 0;
  Counter counter = 0;
  ID start;
  std::int64_t len = 0;
  ContainerIdx container;
  bool text = false;
};

// An op (peer, counter) on a container; the first of its change's run of
// ops there.
struct ContainerOpRef {
  PeerID peer = 0;
  Counter counter = 0;
  ContainerIdx container;
};

struct ImportRollback {
  PendingChangesRollback pending;
  std::vector<MovableListElemRef> movable_list_refs;
  std::vector<TreeParentRef> tree_parent_refs;
  std::vector<DeleteRef> delete_refs;
  std::vector<ContainerOpRef> container_op_refs;
  std::vector<StyleEndRef> style_end_refs;
  ChangeStoreRollback change_store;
  ArenaCheckpoint arena_checkpoint;
  // The version at the start; the change store's record and the graph's
  // share it.
  std::shared_ptr<const VersionVector> vv_before;
};

}  // namespace vesk_internal
