// `TreeState` (module `vesk_internal::state::tree_state`): the current value
// of one movable-tree container: every node ever created, deleted ones
// included, with its parent, its fractional position among its siblings and
// the op that last placed it, and per parent its ordered children.
//
// A move re-parents and re-positions a node in one step; with checking on,
// a move under a missing parent (`TreeNodeParentNotFound`) or under the node
// itself or its descendants (`CyclicMoveError`) is refused and changes
// nothing. Deleting is a move under the `Deleted` parent, so a deleted
// subtree keeps its shape and can come back. Walks up the parents are
// bounded by the node count: a cycle in a table is a broken invariant ("tree
// parent cycle"); the snapshot reader refuses tables that hold one.
//
// A plain value of one container; one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-common/error.h"
#include "vesk-common/value.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/delta/tree_delta.h"
#include "vesk-internal/op/content.h"
#include "vesk-internal/state/tree/node_children.h"

namespace vesk_internal {

using delta::TreeParentId;
using vesk_common::IdFull;
using vesk_common::VeskResult;

// The id of the deleted root (ops name the `Deleted` parent by it).
inline constexpr TreeID kDeletedTreeRoot{std::numeric_limits<std::uint64_t>::max(),
                                         std::numeric_limits<std::int32_t>::max()};

struct TreeParentIdHash {
  std::size_t operator()(const TreeParentId& p) const noexcept {
    vesk_common::FastHasher h;
    h.write_u8(static_cast<std::uint8_t>(p.kind()));
    if (auto id = p.tree_id()) {
      h.write_u64(id->peer);
      h.write_i32(id->counter);
    }
    return h.finish();
  }
};

struct TreeStateNode {
  TreeParentId parent = TreeParentId::root();
  std::optional<FractionalIndex> position;
  IdFull last_move_op;
};

struct TreeNode {
  TreeID id;
  TreeParentId parent = TreeParentId::root();
  std::optional<FractionalIndex> fractional_index;
  std::size_t index = 0;
  IdFull last_move_op;
};

struct FractionalIndexGenResult {
  enum class Kind : std::uint8_t { Ok, Rearrange, NotConfigured };
  Kind kind = Kind::Ok;
  FractionalIndex position;                                   // Ok
  std::vector<std::pair<TreeID, FractionalIndex>> rearrange;  // the new node first
  // Rearrange: the moved siblings' place, before or after the new node,
  // and the index of the first of them, which the move keeps; those
  // before the new node move before it is made.
  bool moved_before = false;
  std::size_t first_moved_index = 0;
};

class TreeState {
 public:
  TreeState(ContainerIdx idx, vesk_common::PeerID peer) : idx_(idx), peer_(peer) {}

  ContainerIdx idx() const { return idx_; }
  vesk_common::PeerID peer() const { return peer_; }
  const std::unordered_map<TreeID, TreeStateNode>& nodes() const { return trees_; }
  const NodeChildren* children_of(const TreeParentId& p) const;
  bool is_empty() const { return trees_.empty(); }

  VeskResult<void> mov(TreeID target, TreeParentId parent, IdFull id,
                       std::optional<FractionalIndex> position, bool check);
  bool is_ancestor_of(TreeID ancestor, TreeParentId node) const;
  std::optional<bool> is_node_deleted(TreeID id) const;
  std::optional<std::size_t> get_index_by_tree_id(TreeID id) const;
  FractionalIndexGenResult generate_position_at(TreeID target, TreeParentId parent,
                                                std::size_t index);
  std::vector<TreeNode> get_all_tree_nodes_under(TreeParentId parent) const;
  void _bfs_all_nodes(TreeParentId parent, std::vector<TreeNode>& out) const;
  void _init_push_tree_node_in_order(TreeID target, TreeParentId parent, IdFull last_move_op,
                                     std::optional<FractionalIndex> position);

  // The meta containers of deleted nodes are returned.
  VeskResult<std::vector<ContainerID>> apply_local_op(const TreeOp& op, IdFull id);
  void apply_diff(const delta::TreeDelta& diff, DiffMode mode);
  delta::TreeDiff apply_diff_and_convert(const delta::TreeDelta& diff, DiffMode mode);
  delta::TreeDiff to_diff() const;
  VeskValue get_value() const;
  std::optional<TreeID> get_child_index(const ContainerID& id) const;
  std::vector<ContainerID> get_child_containers() const;

  // The snapshot bytes after the container header (tree_snapshot.cc).
  void encode_snapshot_fast(std::vector<std::uint8_t>& out) const;
  static VeskResult<TreeState> decode_snapshot_fast(ContainerIdx idx, vesk_common::PeerID peer,
                                                    std::span<const std::uint8_t> bytes);

  friend bool operator==(const TreeState& a, const TreeState& b);

 private:
  NodeChildren& children_mut(const TreeParentId& p) { return children_[p]; }
  TreeNode node_of(TreeID id) const;
  // Whether the table's parent links are free of cycles.
  bool acyclic() const;

  ContainerIdx idx_;
  vesk_common::PeerID peer_ = 0;
  std::unordered_map<TreeID, TreeStateNode> trees_;
  std::unordered_map<TreeParentId, NodeChildren, TreeParentIdHash> children_;
};

// A parent as ops name it: none is the root, the deleted root's id is
// `Deleted`.
TreeParentId tree_parent_of(std::optional<TreeID> parent);
ContainerID tree_meta_container(TreeID id);

}  // namespace vesk_internal
