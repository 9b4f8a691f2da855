// The replay of one tree container kept alive between diffs. A tree is
// merged by applying its ops in (lamport, peer) order, skipping a move that
// would put a node under itself; the replay holds every op per target node,
// each marked whether it took effect, so a node's parent at the replayed
// version is the one its greatest effected op names. The tree diff
// calculator moves the replay between versions by taking ops out and
// applying them again.
//
// An op that arrives below ops already replayed need not take them out
// when none of them can see it: `commutes_with_later` answers that from a
// count per node of the replayed ops that name it as parent.
//
// `TreeParentToChildrenCache` is the short-lived parent-to-children index
// of one diff, with which a node that appears is emitted with its subtree.
//
// Plain values; the replay sits behind its own mutex in the history cache.
// A parent walk longer than the node count means the replay is broken and
// stops the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-internal/delta/tree_delta.h"
#include "vesk-internal/op/content.h"
#include "vesk-internal/state/tree/tree_state.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

using delta::TreeDeltaItem;
using vesk_common::IdFull;
using vesk_common::Lamport;
using vesk_common::VeskResult;
using delta::TreeParentId;

struct MoveLamportAndID {
  std::shared_ptr<const TreeOp> op;
  ID id;
  Lamport lamport = 0;
  bool effected = false;

  friend bool operator<(const MoveLamportAndID& a, const MoveLamportAndID& b) {
    return std::tie(a.lamport, a.id.peer) < std::tie(b.lamport, b.id.peer);
  }
};

// The parent a tree op names.
TreeParentId tree_op_parent(const TreeOp& op);


class TreeParentToChildrenCache {
 public:
  void record_change(TreeID target, const TreeParentId& old_parent, const TreeParentId& new_parent);
  const std::set<TreeID>* children(const TreeParentId& parent) const;

 private:
  std::unordered_map<TreeParentId, std::set<TreeID>, TreeParentIdHash> map_;
};

struct TreeParentInfo {
  TreeParentId parent = TreeParentId::unexist();
  std::optional<FractionalIndex> position;
  IdFull last_id = delta::kNoneIdFull;
};

class TreeCacheForDiff {
 public:
  // Applies the op (its flag is ignored) and answers whether it took effect.
  bool apply(MoveLamportAndID m);
  std::optional<MoveLamportAndID> take(TreeID target, ID id, Lamport lamport);
  TreeParentInfo get_parent_with_id(TreeID node) const;
  // Appends `Create` items for the whole subtree under `node`, parents
  // before children, siblings in position order. A subtree of more nodes
  // than the replay knows holds a cycle: an error, with part of it appended.
  VeskResult<void> push_children_creation(TreeID node, const TreeParentToChildrenCache& children,
                                          std::vector<TreeDeltaItem>& out) const;
  // Whether `op`, not replayed yet, at `at`, may be applied in place,
  // leaving every replayed op after it effected as it is and the replay as
  // a replay of all of them in order would leave it: no replayed op names
  // its node as parent, and none after it moves that node (which would
  // decide the node's place in its stead).
  bool commutes_with_later(const TreeOp& op, IdLp at) const;
  // Whether some replayed op names `node` as its parent: without one the
  // node has no children.
  bool named_as_parent(TreeID node) const { return parent_refs_.contains(node); }
  // Whether the parent chain from `parent` ends in the deleted subtree.
  bool is_in_deleted(TreeParentId parent) const;
  // A parent-to-children index of every node's current place.
  TreeParentToChildrenCache children_cache() const;

  const std::unordered_map<TreeID, std::set<MoveLamportAndID>>& tree() const {
    return tree_;
  }
  // For seeding from a shallow root's state.
  void insert_seeded(MoveLamportAndID m);

  VersionVector current_vv;
  Lamport max_lamport = 0;
  bool initialised = false;

 private:
  const MoveLamportAndID* last_effected(TreeID node) const;
  void count_parent(const TreeOp& op, bool added);

  std::unordered_map<TreeID, std::set<MoveLamportAndID>> tree_;
  // Per node the number of replayed ops that name it as parent; absent
  // for none.
  std::unordered_map<TreeID, std::uint32_t> parent_refs_;
};

}  // namespace vesk_internal
