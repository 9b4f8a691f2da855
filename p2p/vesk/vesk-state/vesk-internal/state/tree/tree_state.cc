/*
 * Maintains a movable tree as two linked tables: trees_ maps a node to its parent, position and
 * last move, and children_ maps a parent to its ordered children. Creating, moving and deleting
 * all go through mov, which updates both tables, and a deleted node is simply one placed under the
 * deleted parent, so its subtree stays attached to it. Diffs can be applied silently or turned
 * into events, which requires reading a node's old place before the change. Listings and values
 * are produced by loops with an explicit queue or stack, so depth does not use up the call stack.
 * Links that contradict each other stop the program.
 */
#include "vesk-internal/state/tree/tree_state.h"

#include <fmt/format.h>

#include <deque>

#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

using vesk_common::panic;
using vesk_common::VeskError;
using vesk_common::VeskTreeError;
using Ext = delta::TreeExternalDiff;
using Int = delta::TreeInternalDiff;

// Counter first, then peer: counter 3 of peer 7 becomes "3@7".
std::string id_text(TreeID id) {
  return fmt::format("{}@{}", id.counter, id.peer);
}

}  // namespace

TreeParentId tree_parent_of(std::optional<TreeID> parent) {
  if (!parent) return TreeParentId::root();
  // The deleted root is an id with a special meaning; treated as an ordinary node, it would be
  // looked up in the node table as a parent.
  if (*parent == kDeletedTreeRoot) return TreeParentId::deleted();
  return TreeParentId::node(*parent);
}

// The container takes over the node's peer and counter, so it can be computed from the id without
// a lookup, and get_child_index can go the other way.
ContainerID tree_meta_container(TreeID id) {
  return ContainerID::new_normal({id.peer, id.counter}, vesk_common::ContainerType::Map);
}

// Null means that no list was ever made for this parent. A list whose children have all left
// remains as an empty one, so callers must cope with both.
const NodeChildren* TreeState::children_of(const TreeParentId& p) const {
  auto it = children_.find(p);
  return it == children_.end() ? nullptr : &it->second;
}

// Climbs from node towards the root. The starting node counts too, so a node is its own ancestor,
// which is how mov refuses to put a node under itself.
bool TreeState::is_ancestor_of(TreeID ancestor, TreeParentId node) const {
  // A node that is not in the table has nothing below it, so creating a new node passes the cycle
  // test at once.
  if (!trees_.contains(ancestor)) return false;
  std::size_t budget = trees_.size();
  TreeParentId cur = node;
  for (;;) {
    switch (cur.kind()) {
      case TreeParentId::Kind::Root:
      case TreeParentId::Kind::Deleted:
        return false;
      case TreeParentId::Kind::Unexist:
        panic("InternalError: a tree node under an unexisting parent");
      case TreeParentId::Kind::Node:
        break;
    }
    // A walk without a cycle cannot take more steps than there are nodes, so using up the budget
    // proves a loop.
    if (budget == 0) panic("tree parent cycle");
    const TreeID t = *cur.tree_id();
    if (t == ancestor) return true;
    auto it = trees_.find(t);
    if (it == trees_.end()) panic("InternalError: a tree parent missing from the node table");
    if (it->second.parent == TreeParentId::node(t)) panic("is_ancestor_of loop");
    --budget;
    cur = it->second.parent;
  }
}

// A node counts as deleted when any ancestor hangs under the deleted parent, not only when it does
// so itself. The result is empty if the node or one of its ancestors is not in the table.
std::optional<bool> TreeState::is_node_deleted(TreeID id) const {
  std::size_t budget = trees_.size();
  TreeID cur = id;
  for (;;) {
    auto it = trees_.find(cur);
    if (it == trees_.end()) return std::nullopt;
    if (budget == 0) panic("tree parent cycle");
    --budget;
    switch (it->second.parent.kind()) {
      case TreeParentId::Kind::Deleted:
        return true;
      case TreeParentId::Kind::Root:
        return false;
      case TreeParentId::Kind::Unexist:
        panic("InternalError: a tree node under an unexisting parent");
      case TreeParentId::Kind::Node:
        cur = *it->second.parent.tree_id();
        break;
    }
  }
}

// Places target under parent, whether it is new or already present. With check set, a missing
// parent or a cycle is returned as an error before anything changes, so a failed move leaves both
// tables as they were. Without it, the caller answers for both conditions.
VeskResult<void> TreeState::mov(TreeID target, TreeParentId parent, IdFull id,
                                std::optional<FractionalIndex> position, bool check) {
  // This test has to precede the cycle test, which stops the program when it climbs to a parent
  // that is not in the table.
  if (check && parent.is_node()) {
    if (!trees_.contains(*parent.tree_id())) {
      return std::unexpected(
          VeskError::TreeError(VeskTreeError::TreeNodeParentNotFound(*parent.tree_id())));
    }
  }
  if (check && is_ancestor_of(target, parent))
    return std::unexpected(VeskError::TreeError(VeskTreeError::CyclicMoveError()));
  // The old entry goes first; otherwise a move within one parent would list the node twice.
  if (auto it = trees_.find(target); it != trees_.end()) {
    if (auto c = children_.find(it->second.parent); c != children_.end()) c->second.remove(target);
  }
  FractionalIndex pos = position ? *position : FractionalIndex::default_index();
  // A missing position sorts as the default index. Equal positions are told apart by the Lamport
  // time and then the peer of the move, so of two nodes at the default index the one moved at
  // Lamport 4 stands before the one moved at 9.
  children_mut(parent).insert(NodePosition{pos, id.idlp()}, target);
  trees_[target] = TreeStateNode{parent, std::move(position), id};
  return {};
}

std::optional<std::size_t> TreeState::get_index_by_tree_id(TreeID id) const {
  auto it = trees_.find(id);
  // Nodes directly under the deleted parent have no index, but a child of a deleted node still
  // gets its place among its siblings.
  if (it == trees_.end() || it->second.parent.kind() == TreeParentId::Kind::Deleted)
    return std::nullopt;
  const NodeChildren* c = children_of(it->second.parent);
  if (!c) return std::nullopt;
  return c->index_of(id);
}

// Finds a key that puts target at the given sibling index, from 0 up to the number of children.
// Usually one new key between the two neighbours is enough; if they share a key, the result lists
// new keys for target and for some siblings. The children are only read here, so the caller has to
// carry out the moves.
FractionalIndexGenResult TreeState::generate_position_at(TreeID target, TreeParentId parent,
                                                         std::size_t index) {
  const NodeChildren& c = children_mut(parent);
  const std::size_t n = c.len();
  FractionalIndexGenResult out;
  if (n == 0) {
    out.position = FractionalIndex::default_index();
    return out;
  }
  if (index > n) panic("InternalError: a tree position beyond the children");
  std::optional<FractionalIndex> left;
  std::optional<FractionalIndex> right;
  // At either end one neighbour is missing, and that side stays open when the key is made.
  if (index > 0) left = c.at(index - 1)->first.position;
  if (index < n) right = c.at(index)->first.position;
  if (left && right && *left == *right) {
    // No key lies between two equal ones: the siblings of the run of that
    // key on one side of the new place move, those before it below the
    // key or those after it above, whichever are fewer.
    // Siblings are sorted by position, so the run is found by halving,
    // not by stepping through a run that many concurrent creates at one
    // place make long.
    const auto first_not = [&](std::size_t lo, std::size_t hi, auto&& in_front) {
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (in_front(c.at(mid)->first.position)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo;
    };
    // The search ends at index - 1, which is known to hold the key. For keys a, k, k, k, z and
    // index 2, first becomes 1 and end becomes 4.
    const std::size_t first =
        first_not(0, index - 1, [&](const FractionalIndex& p) { return p < *left; });
    const std::size_t end =
        first_not(index + 1, n, [&](const FractionalIndex& p) { return p == *left; });
    // In that example one sibling of the run lies before the new place and two lie after it, so
    // the one before moves. On a tie the ones after move.
    const bool before = index - first < end - index;
    const std::size_t from = before ? first : index, to = before ? index : end;
    std::optional<FractionalIndex> bound;
    if (before && first > 0) bound = c.at(first - 1)->first.position;
    if (!before && end < n) bound = c.at(end)->first.position;
    const std::size_t moved = to - from;
    // One key more than the moved siblings is needed, for target itself. The run's own key is one
    // limit and the nearest different neighbour the other, or none at the end of the list; in the
    // example two keys are made between a and k.
    auto spread = before ? FractionalIndex::generate_n_evenly(bound ? &*bound : nullptr, &*left, moved + 1)
                         : FractionalIndex::generate_n_evenly(&*left, bound ? &*bound : nullptr, moved + 1);
    if (!spread) panic("InternalError: no room for tree positions");
    out.kind = FractionalIndexGenResult::Kind::Rearrange;
    out.moved_before = before;
    // Siblings moved below the run keep their index, while those after the new place shift by one
    // because target takes the slot at index.
    out.first_moved_index = before ? first : index + 1;
    // The new node's key: next to the key of the run.
    out.rearrange.emplace_back(target, before ? (*spread)[moved] : (*spread)[0]);
    // The keys ascend, so siblings keep their order. In the example the sibling at 1 gets the
    // first key and target the second, giving a, sibling, target, k, k, z.
    for (std::size_t i = 0; i < moved; ++i)
      out.rearrange.emplace_back(c.at(from + i)->second, (*spread)[before ? i : i + 1]);
    return out;
  }
  auto p = FractionalIndex::create(left ? &*left : nullptr, right ? &*right : nullptr);
  if (!p) panic("InternalError: no tree position between two siblings");
  out.position = std::move(*p);
  return out;
}

TreeNode TreeState::node_of(TreeID id) const {
  auto it = trees_.find(id);
  if (it == trees_.end()) panic("InternalError: a tree child missing from the node table");
  TreeNode n;
  n.id = id;
  n.parent = it->second.parent;
  n.fractional_index = it->second.position;
  // A node directly under the deleted parent has no index and gets 0 here; the two listing
  // functions overwrite the value with the place they count themselves.
  n.index = get_index_by_tree_id(id).value_or(0);
  n.last_move_op = it->second.last_move_op;
  return n;
}

// Lists whole levels in turn, because the queue hands out parents in the order they were found.
// The given parent is not part of the result.
std::vector<TreeNode> TreeState::get_all_tree_nodes_under(TreeParentId parent) const {
  std::vector<TreeNode> out;
  std::deque<TreeParentId> queue{parent};
  while (!queue.empty()) {
    const TreeParentId p = queue.front();
    queue.pop_front();
    const NodeChildren* c = children_of(p);
    if (!c) continue;
    std::size_t i = 0;
    c->for_each([&](const NodePosition&, TreeID id) {
      TreeNode n = node_of(id);
      n.index = i++;
      out.push_back(std::move(n));
      queue.push_back(TreeParentId::node(id));
    });
  }
  return out;
}

// Emits a parent's children as one block and then descends into the first child before the second.
// If the root has A and B, A has C, C has E and B has D, the order is A, B, C, E, D, where
// get_all_tree_nodes_under gives A, B, C, D, E. A parent is thus listed before its own children.
void TreeState::_bfs_all_nodes(TreeParentId parent, std::vector<TreeNode>& out) const {
  std::vector<TreeParentId> stack{parent};
  while (!stack.empty()) {
    const TreeParentId p = stack.back();
    stack.pop_back();
    const NodeChildren* c = children_of(p);
    if (!c) continue;
    std::vector<TreeID> ids = c->ids();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      TreeNode n = node_of(ids[i]);
      n.index = i;
      out.push_back(std::move(n));
    }
    // Pushed in reverse so that the first child is popped first.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) stack.push_back(TreeParentId::node(*it));
  }
}

// Adds a node while loading, without the checks of mov and without removing an earlier entry, so
// target must be new and must sort after the siblings already there. The parent itself may be
// loaded later.
void TreeState::_init_push_tree_node_in_order(TreeID target, TreeParentId parent,
                                              IdFull last_move_op,
                                              std::optional<FractionalIndex> position) {
  FractionalIndex pos = position ? *position : FractionalIndex::default_index();
  children_mut(parent).push_in_order(NodePosition{pos, last_move_op.idlp()}, target);
  trees_[target] = TreeStateNode{parent, std::move(position), last_move_op};
}

VeskResult<std::vector<ContainerID>> TreeState::apply_local_op(const TreeOp& op, IdFull id) {
  switch (op.kind) {
    case TreeOp::Kind::Create:
    case TreeOp::Kind::Move: {
      auto r = mov(op.target, tree_parent_of(op.parent), id, op.position, true);
      if (!r) return std::unexpected(std::move(r).error());
      return std::vector<ContainerID>{};
    }
    case TreeOp::Kind::Delete: {
      // Deleting is a move without a position. Only the target's own container is reported; its
      // descendants stay attached to it and are not listed.
      auto r = mov(op.target, TreeParentId::deleted(), id, std::nullopt, true);
      if (!r) return std::unexpected(std::move(r).error());
      return std::vector<ContainerID>{tree_meta_container(op.target)};
    }
  }
  return std::vector<ContainerID>{};
}

namespace {

// Only the import modes have mov test for a missing parent or a cycle; in the other modes the diff
// is applied as it stands.
bool checked(DiffMode m) {
  return m == DiffMode::Import || m == DiffMode::ImportGreaterUpdates;
}

}  // namespace

// Applies the items in order. A move that mov refuses is dropped and the remaining items still
// run, since its result is ignored.
void TreeState::apply_diff(const delta::TreeDelta& diff, DiffMode mode) {
  for (const delta::TreeDeltaItem& item : diff.diff) {
    const Int& a = item.action;
    switch (a.kind) {
      case Int::Kind::Create:
      case Int::Kind::Move:
        (void)mov(item.target, a.parent, item.last_effective_move_op_id, a.position, checked(mode));
        break;
      case Int::Kind::Delete:
      case Int::Kind::MoveInDelete:
        (void)mov(item.target, a.parent, item.last_effective_move_op_id, a.position, false);
        break;
      case Int::Kind::UnCreate: {
        auto it = trees_.find(item.target);
        if (it == trees_.end()) break;
        // Copied before the erase, which ends the life of the entry it comes from.
        const TreeParentId parent = it->second.parent;
        trees_.erase(it);
        if (parent.kind() != TreeParentId::Kind::Deleted) {
          auto c = children_.find(parent);
          if (c == children_.end())
            panic("InternalError: an uncreated node's parent has no children");
          c->second.remove(item.target);
        }
        break;
      }
    }
  }
}

// Makes the same changes as apply_diff, but also describes them as create, move and delete events
// for the visible part of the tree. The items are applied one by one, because each event's index
// must fit the tree as the items before it have left it.
delta::TreeDiff TreeState::apply_diff_and_convert(const delta::TreeDelta& diff, DiffMode mode) {
  delta::TreeDiff out;
  // An unknown node and one below a deleted ancestor both count as not alive. The two lambdas
  // after this one use at, so they need a node that is in the table.
  auto alive = [&](TreeID id) {
    auto d = is_node_deleted(id);
    return d && !*d;
  };
  auto parent_of = [&](TreeID id) { return trees_.at(id).parent; };
  auto position_of = [&](TreeID id) {
    const auto& p = trees_.at(id).position;
    return p ? *p : FractionalIndex::default_index();
  };
  auto push = [&](TreeID t, Ext e) { out.diff.push_back({t, std::move(e)}); };
  for (const delta::TreeDeltaItem& item : diff.diff) {
    const Int& a = item.action;
    const TreeID t = item.target;
    const IdFull op = item.last_effective_move_op_id;
    switch (a.kind) {
      case Int::Kind::UnCreate: {
        // The event is built before the change, because the old parent and index cannot be found
        // afterwards. A node that was already hidden gives no event.
        if (trees_.contains(t) && alive(t))
          push(t, Ext::delete_(parent_of(t), get_index_by_tree_id(t).value_or(0)));
        apply_diff(delta::TreeDelta{{item}}, mode);
        break;
      }
      case Int::Kind::Delete: {
        if (trees_.contains(t) && alive(t))
          push(t, Ext::delete_(parent_of(t), get_index_by_tree_id(t).value_or(0)));
        (void)mov(t, a.parent, op, a.position, false);
        break;
      }
      case Int::Kind::MoveInDelete:
        (void)mov(t, a.parent, op, a.position, false);
        break;
      case Int::Kind::Create:
      case Int::Kind::Move: {
        if (mode == DiffMode::Checkout) {
          const bool existed = trees_.contains(t);
          if (a.kind == Int::Kind::Move && !existed)
            panic("InternalError: a checkout moves an unknown tree node");
          const bool was_deleted = existed && !alive(t);
          std::optional<TreeParentId> old_parent;
          // Must be read before mov overwrites the node's entry and its place in the sibling list.
          std::optional<std::size_t> old_index;
          if (existed) {
            old_parent = parent_of(t);
            old_index = get_index_by_tree_id(t);
          }
          (void)mov(t, a.parent, op, a.position, false);
          if (a.parent.is_node() && !alive(t)) break;
          const std::size_t index = get_index_by_tree_id(t).value_or(0);
          // A node coming back from under a deleted parent is reported as created, because its
          // earlier removal was reported as a delete and there is nothing left to move.
          if (a.kind == Int::Kind::Create || was_deleted) {
            push(t, Ext::create(a.parent, index, position_of(t)));
          } else {
            push(t, Ext::move(a.parent, index, position_of(t), *old_parent, old_index.value_or(0)));
          }
          break;
        }
        const bool existed = trees_.contains(t);
        const bool was_alive = existed && alive(t);
        TreeParentId old_parent = TreeParentId::root();
        std::size_t old_index = 0;
        std::optional<FractionalIndex> old_position;
        if (was_alive) {
          old_parent = parent_of(t);
          old_index = get_index_by_tree_id(t).value_or(0);
          old_position = position_of(t);
        }
        // A refused move has changed nothing, so there is nothing to report.
        if (!mov(t, a.parent, op, a.position, checked(mode))) break;
        const bool now_alive = alive(t);
        if (was_alive && now_alive) {
          const std::size_t index = get_index_by_tree_id(t).value_or(0);
          // A later move to the very same place only renews the stored last move, which an event
          // would not show.
          if (old_parent == a.parent && old_index == index && *old_position == position_of(t))
            break;
          push(t, Ext::move(a.parent, index, position_of(t), old_parent, old_index));
        } else if (was_alive) {
          // The node has gone below a deleted parent, so it is reported as deleted from its old
          // place.
          push(t, Ext::delete_(old_parent, old_index));
        } else if (now_alive) {
          push(t, Ext::create(a.parent, get_index_by_tree_id(t).value_or(0), position_of(t)));
          // The node was known but hidden, and so was everything below it, so each descendant
          // needs a create event of its own. A parent's event comes before those of its children,
          // and siblings come in index order, so children X and Y are created at 0 and 1.
          if (existed) {
            std::vector<TreeID> stack{t};
            while (!stack.empty()) {
              const TreeID n = stack.back();
              stack.pop_back();
              const NodeChildren* c = children_of(TreeParentId::node(n));
              if (!c) continue;
              std::size_t i = 0;
              c->for_each([&](const NodePosition& p, TreeID child) {
                push(child, Ext::create(TreeParentId::node(n), i++, p.position));
                stack.push_back(child);
              });
            }
          }
        }
        break;
      }
    }
  }
  return out;
}

// Describes the visible tree as creates starting from nothing. Going level by level from the root
// puts a parent before its children, and deleted nodes are left out because they are not reachable
// from there.
delta::TreeDiff TreeState::to_diff() const {
  delta::TreeDiff out;
  std::deque<TreeParentId> queue{TreeParentId::root()};
  while (!queue.empty()) {
    const TreeParentId p = queue.front();
    queue.pop_front();
    const NodeChildren* c = children_of(p);
    if (!c) continue;
    std::size_t i = 0;
    c->for_each([&](const NodePosition& pos, TreeID id) {
      if (!trees_.contains(id)) panic("InternalError: a tree child missing from the node table");
      out.diff.push_back({id, Ext::create(p, i++, pos.position)});
      queue.push_back(TreeParentId::node(id));
    });
  }
  return out;
}

VeskValue TreeState::get_value() const {
  // Nodes in depth-first order with their children's slots, then values
  // built from the last to the first, so no step recurses.
  struct Item {
    TreeID id;
    TreeParentId parent = TreeParentId::root();
    std::string position;
    std::size_t index = 0;
    // Places in items and not pointers, because the vector may move its elements as it grows.
    std::vector<std::size_t> kids;
  };
  std::vector<Item> items;
  std::vector<std::size_t> top;
  std::vector<std::pair<TreeParentId, std::optional<std::size_t>>> stack{
      {TreeParentId::root(), std::nullopt}};
  while (!stack.empty()) {
    auto [p, slot] = stack.back();
    stack.pop_back();
    const NodeChildren* c = children_of(p);
    if (!c) continue;
    std::vector<std::size_t> made;
    std::size_t i = 0;
    c->for_each([&](const NodePosition& pos, TreeID id) {
      made.push_back(items.size());
      items.push_back({id, p, pos.position.to_string(), i++, {}});
    });
    // Only the root entry carries no slot; its children form the outer list.
    if (slot) {
      items[*slot].kids = made;
    } else {
      top = made;
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      stack.emplace_back(TreeParentId::node(items[*it].id), *it);
  }
  std::vector<VeskValue> values(items.size());
  // A child is always added after its parent and so has the higher slot. With A at 0, B at 1 and
  // A's child C at 2, C is finished before A takes it over. Each value is moved out once, since a
  // node stands in one child list.
  for (std::size_t k = items.size(); k-- > 0;) {
    Item& it = items[k];
    std::vector<VeskValue> kids;
    kids.reserve(it.kids.size());
    for (std::size_t s : it.kids) kids.push_back(std::move(values[s]));
    vesk_common::VeskMap m;
    m["id"] = VeskValue::String(id_text(it.id));
    switch (it.parent.kind()) {
      case TreeParentId::Kind::Root:
        m["parent"] = VeskValue::Null();
        break;
      case TreeParentId::Kind::Deleted:
        m["parent"] = VeskValue::String(id_text(kDeletedTreeRoot));
        break;
      case TreeParentId::Kind::Node:
        m["parent"] = VeskValue::String(id_text(*it.parent.tree_id()));
        break;
      case TreeParentId::Kind::Unexist:
        panic("InternalError: a tree node under an unexisting parent");
    }
    // Only the container's id goes into the value, not its content.
    m["meta"] = VeskValue::Container(tree_meta_container(it.id));
    m["index"] = VeskValue::I64(static_cast<std::int64_t>(it.index));
    m["fractional_index"] = VeskValue::String(std::move(it.position));
    m["children"] = VeskValue::List(std::move(kids));
    values[k] = VeskValue::Map(std::move(m));
  }
  std::vector<VeskValue> roots;
  roots.reserve(top.size());
  for (std::size_t s : top) roots.push_back(std::move(values[s]));
  return VeskValue::List(std::move(roots));
}

// Turns the id of a node's container back into the node, and gives nothing for an id that is not
// normal, a node not in the table, or one that is deleted directly or through an ancestor.
std::optional<TreeID> TreeState::get_child_index(const ContainerID& id) const {
  if (!id.is_normal()) return std::nullopt;
  const TreeID t{id.peer(), id.counter()};
  auto d = is_node_deleted(t);
  if (!d || *d) return std::nullopt;
  return t;
}

std::vector<ContainerID> TreeState::get_child_containers() const {
  std::vector<ContainerID> out;
  out.reserve(trees_.size());
  // Deleted nodes are included, since they stay in the node table.
  for (const auto& [id, node] : trees_) out.push_back(tree_meta_container(id));
  return out;
}

bool TreeState::acyclic() const {
  // Parent links form a functional graph: walk each unvisited chain,
  // marking it; meeting the chain being walked is a cycle.
  std::unordered_map<TreeID, std::uint8_t> state;  // 1 on the current walk, 2 done
  state.reserve(trees_.size());
  for (const auto& [start, _] : trees_) {
    if (state.contains(start)) continue;
    std::vector<TreeID> walk;
    TreeID cur = start;
    for (;;) {
      auto s = state.find(cur);
      if (s != state.end()) {
        // With A under B and B under A, the walk marks both as current and then meets A again with
        // mark 1.
        if (s->second == 1) return false;
        // The chain has joined one that was already walked to its end, so climbing on is needless
        // and each node is marked only once per pass.
        break;
      }
      state[cur] = 1;
      walk.push_back(cur);
      auto it = trees_.find(cur);
      if (it == trees_.end() || !it->second.parent.is_node()) break;
      cur = *it->second.parent.tree_id();
      // A parent that is not in the table ends the chain and does not count as a cycle.
      if (!trees_.contains(cur)) break;
    }
    // Without this change of mark, a later walk that reached these nodes from another child would
    // be taken for a cycle.
    for (TreeID t : walk) state[t] = 2;
  }
  return true;
}

// Compares nodes, parents, positions, last moves and sibling order. The container index and peer
// passed at construction play no part.
bool operator==(const TreeState& a, const TreeState& b) {
  if (a.trees_.size() != b.trees_.size()) return false;
  for (const auto& [id, n] : a.trees_) {
    auto it = b.trees_.find(id);
    if (it == b.trees_.end()) return false;
    const TreeStateNode& m = it->second;
    // A missing position equals an explicit default index. Snapshots write the default for a
    // missing one, so a tree and its decoded copy would otherwise differ.
    const FractionalIndex pa = n.position.value_or(FractionalIndex::default_index());
    const FractionalIndex pb = m.position.value_or(FractionalIndex::default_index());
    if (!(n.parent == m.parent) || !(pa == pb) || !(n.last_move_op == m.last_move_op)) return false;
  }
  auto order = [](const TreeState& s, const TreeParentId& p) {
    const NodeChildren* c = s.children_of(p);
    // A parent without a list equals one with an empty list, which is what remains after its last
    // child has moved away.
    return c ? c->ids() : std::vector<TreeID>{};
  };
  for (const auto& [p, c] : a.children_) {
    if (order(a, p) != order(b, p)) return false;
  }
  // The second pass covers parents that have a list only in b, which the loop over a cannot see.
  for (const auto& [p, c] : b.children_) {
    if (order(a, p) != order(b, p)) return false;
  }
  return true;
}

}  // namespace vesk_internal
