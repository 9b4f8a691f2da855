// `TreeHandler`: the handler of an attached movable-tree container: nodes
// are created inside a transaction at a fractional position among their
// siblings (moving siblings when the positions leave no room between
// them), and each node's metadata lives in a map container named after the
// node.
//
// Copies name the same container of the same document. Any thread: reads
// take the state lock briefly, edits run under the transaction slot.
#pragma once

#include <cstddef>
#include <optional>

#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-internal/delta/tree_delta.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/handler.h"
#include "vesk-internal/op/content.h"

namespace vesk_internal {

class Transaction;

using delta::TreeParentId;
using vesk_common::TreeID;

class TreeHandler {
 public:
  explicit TreeHandler(BasicHandler basic) : basic_(std::move(basic)) {}
  const BasicHandler& basic() const { return basic_; }

  // The new node's id (the create op's id). TreeError
  // FractionalIndexNotEnabled when the tree keeps no positions.
  VeskResult<TreeID> create_with_txn(Transaction& txn, TreeParentId parent, std::size_t index);
  std::optional<TreeParentId> get_node_parent(TreeID node) const;
  bool is_node_unexist(TreeID node) const;
  // TreeError TreeNodeNotExist for a node never created.
  VeskResult<MapHandler> get_meta(TreeID node) const;

 private:
  VeskResult<TreeID> create_with_position(Transaction& txn, TreeID target, TreeParentId parent, std::size_t index,
                                          FractionalIndex position);
  BasicHandler basic_;
};

}  // namespace vesk_internal
