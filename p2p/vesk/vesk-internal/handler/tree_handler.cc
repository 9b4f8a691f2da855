/*
 * Turns node creation into tree ops with event hints, and answers parent and metadata lookups. A
 * create checks its index and gets a fractional position under the state lock, then applies its
 * ops once that callback has returned. When the siblings leave no room, the create is followed by
 * moves of siblings in the same transaction.
 */
#include "vesk-internal/handler/tree_handler.h"

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskTreeError;

namespace {

// The reference points into the state, so use it just inside the `with_state` callback that
// supplied `s`.
TreeState& tree_of(State& s) {
  TreeState* t = s.as_tree();
  if (t == nullptr) panic("InternalError: a tree handler on a container that is not a tree");
  return *t;
}

// The parent as an op stores it: a node by its id, the root as no id, the deleted area as
// `kDeletedTreeRoot`. An unexisting parent has no such form and stops the program.
std::optional<TreeID> op_parent(const TreeParentId& p) {
  switch (p.kind()) {
    case TreeParentId::Kind::Node:
      return p.tree_id();
    case TreeParentId::Kind::Root:
      return std::nullopt;
    case TreeParentId::Kind::Deleted:
      return kDeletedTreeRoot;
    case TreeParentId::Kind::Unexist:
      break;
  }
  panic("InternalError: a tree op under an unexisting parent");
}

}  // namespace

VeskResult<TreeID> TreeHandler::create_with_txn(Transaction& txn, TreeParentId parent, std::size_t index) {
  // The id is taken before the op exists, so the create must be the next op applied to `txn`; any
  // op in between would use up this counter.
  const TreeID target{txn.peer(), txn.next_counter()};
  FractionalIndexGenResult gen;
  std::optional<std::size_t> beyond;
  with_state(basic_.doc(), basic_.container_idx(), [&](State& s) {
    TreeState& tree = tree_of(s);
    // The index comes from the application: past the children it is an
    // error, not a position to make up.
    const NodeChildren* children = tree.children_of(parent);
    // No child list counts as zero children. With n = 2 the indexes 0, 1 and 2 pass, and 3 gives
    // IndexOutOfBound(2, 3).
    const std::size_t n = children ? children->len() : 0;
    if (index > n) {
      beyond = n;
      return;
    }
    gen = tree.generate_position_at(target, parent, index);
  });
  // Tested before `gen`, which the callback leaves unset when the index is too large.
  if (beyond) return std::unexpected(VeskError::TreeError(VeskTreeError::IndexOutOfBound(*beyond, index)));
  switch (gen.kind) {
    case FractionalIndexGenResult::Kind::NotConfigured:
      return std::unexpected(VeskError::TreeError(VeskTreeError::FractionalIndexNotEnabled()));
    case FractionalIndexGenResult::Kind::Ok:
      return create_with_position(txn, target, parent, index, std::move(gen.position));
    case FractionalIndexGenResult::Kind::Rearrange:
      break;
  }
  // The first pair of `rearrange` carries the new node's position; the later ones name siblings
  // that must move to make room.
  auto created = create_with_position(txn, target, parent, index, gen.rearrange.front().second);
  if (!created) return created;
  for (std::size_t k = 1; k < gen.rearrange.size(); ++k) {
    const auto& [sibling, position] = gen.rearrange[k];
    const std::optional<TreeParentId> old = get_node_parent(sibling);
    if (!old) return std::unexpected(VeskError::TreeError(VeskTreeError::TreeNodeDeletedOrNotExist(sibling)));
    // Sibling k ends at `index + k`: with index 1 and three pairs, the new node is at 1 and the
    // siblings at 2 and 3. The hint gives that index twice, since the create has already shifted
    // them.
    EventHint hint{EventHint::Tree{{delta::TreeDiffItem{
        sibling, delta::TreeExternalDiff::move(parent, index + k, position, *old, index + k)}}}};
    auto op = std::make_shared<const TreeOp>(TreeOp::move(sibling, op_parent(parent), position));
    if (auto r = txn.apply_local_op(basic_.container_idx(), op, std::move(hint), basic_.doc()); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  return target;
}

VeskResult<TreeID> TreeHandler::create_with_position(Transaction& txn, TreeID target, TreeParentId parent,
                                                     std::size_t index, FractionalIndex position) {
  // The hint copies `position` and must be built first, because the op below moves it away.
  EventHint hint{EventHint::Tree{{delta::TreeDiffItem{target, delta::TreeExternalDiff::create(parent, index, position)}}}};
  auto op = std::make_shared<const TreeOp>(TreeOp::create(target, op_parent(parent), std::move(position)));
  if (auto r = txn.apply_local_op(basic_.container_idx(), op, std::move(hint), basic_.doc()); !r) {
    return std::unexpected(std::move(r).error());
  }
  return target;
}

// The parent is copied out under the state lock, so the result stays usable after it; a node
// missing from the tree's node table gives none.
std::optional<TreeParentId> TreeHandler::get_node_parent(TreeID node) const {
  std::optional<TreeParentId> out;
  with_state(basic_.doc(), basic_.container_idx(), [&](State& s) {
    const auto& nodes = tree_of(s).nodes();
    if (auto it = nodes.find(node); it != nodes.end()) out = it->second.parent;
  });
  return out;
}

bool TreeHandler::is_node_unexist(TreeID node) const { return !get_node_parent(node).has_value(); }

VeskResult<MapHandler> TreeHandler::get_meta(TreeID node) const {
  // A container id can be derived from any `TreeID`, so without this check a node never created
  // would get a metadata map too.
  if (is_node_unexist(node)) return std::unexpected(VeskError::TreeError(VeskTreeError::TreeNodeNotExist(node)));
  const ContainerID id = tree_meta_container(node);
  const Handler h = Handler::new_attached(id, basic_.doc(), basic_.doc()->arena);
  if (h.kind() != Handler::Kind::Map) {
    return std::unexpected(VeskError::DecodeError("Tree node's associated meta container is not a map"));
  }
  return MapHandler(h.basic());
}

}  // namespace vesk_internal
