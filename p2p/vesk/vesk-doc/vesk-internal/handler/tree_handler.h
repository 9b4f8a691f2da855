// `TreeHandler`: the handler of a movable-tree container: nodes are
// created inside a transaction at a fractional position among their
// siblings (moving siblings when the positions leave no room between
// them), and each node's metadata lives in a map container named after the
// node.
//
// A default-constructed handler is detached: it holds its own tree (parent
// links, ordered children, a detached metadata map per node) behind its
// own mutex until it is inserted as a child container, which creates its
// nodes, breadth first, in the new container and copies their metadata.
// Its nodes carry ids of its own (the placeholder peer 2^64 - 1 and a
// counter from 0); the copy's nodes get the ids of their create ops.
//
// Copies name the same container of the same document (a detached one the
// same content). Any thread: reads take the state lock briefly, edits run
// under the transaction slot.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-internal/delta/tree_delta.h"
#include "vesk-internal/event/handler.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/op/content.h"

namespace vesk_internal {

class Transaction;
// The in-memory content of a detached tree (defined with the handler).
struct DetachedTree;

using delta::TreeParentId;
using vesk_common::TreeID;

class TreeHandler {
 public:
  // Detached, with no nodes.
  TreeHandler();
  explicit TreeHandler(BasicHandler basic) : v_(std::move(basic)) {}

  bool is_attached() const { return std::holds_alternative<BasicHandler>(v_); }
  // The attached form; a detached handler stops the program.
  const BasicHandler& basic() const;
  // The container this detached handler was last copied into.
  std::optional<BasicHandler> attached_to() const;
  ContainerID id() const;

  // The new node's id (the create op's id). TreeError
  // FractionalIndexNotEnabled when the tree keeps no positions;
  // MisuseDetachedContainer on a detached handler.
  VeskResult<TreeID> create_with_txn(Transaction& txn, TreeParentId parent, std::size_t index);
  // Detached: a node of the handler's own tree, at `index` among the
  // parent's children (TreeError for a parent it does not hold or an index
  // past the children); attached: through the auto-commit transaction.
  VeskResult<TreeID> create(TreeParentId parent, std::size_t index);
  std::optional<TreeParentId> get_node_parent(TreeID node) const;
  bool is_node_unexist(TreeID node) const;
  // TreeError TreeNodeNotExist for a node never created. Detached: the
  // node's own detached map (copies share it).
  VeskResult<MapHandler> get_meta(TreeID node) const;
  // The metadata maps of a detached tree's nodes; none when attached.
  std::vector<MapHandler> detached_meta_maps() const;

  // The top-level nodes in order, each a map of "id", "parent", "meta",
  // "index", "fractional_index" and "children" (the same maps, in sibling
  // order). Attached: the container's value (an empty list when the store
  // holds nothing yet). Detached: built from its own nodes, whose "meta"
  // names a map of each node's own, as an attached tree's do, and whose
  // "fractional_index" is the
  // position the node takes when the tree is inserted as a child (each
  // sibling after the one before), so a tree reads the same before and
  // after its copy but for the node ids.
  VeskValue get_value() const;

  // Creates this tree's nodes in the new tree container `id` (made by the
  // op that inserted it into `parent`) with copies of their metadata, and
  // gives its handler; a detached source records it.
  VeskResult<TreeHandler> attach(Transaction& txn, const BasicHandler& parent,
                                 const ContainerID& id) const;

  // "TreeHandler Detached" or "TreeHandler " and the id.
  std::string debug() const;

 private:
  friend struct HandlerAccess;
  VeskResult<TreeID> create_with_position(Transaction& txn, TreeID target, TreeParentId parent,
                                          std::size_t index, FractionalIndex position);
  std::variant<BasicHandler, std::shared_ptr<DetachedTree>> v_;
};

}  // namespace vesk_internal
