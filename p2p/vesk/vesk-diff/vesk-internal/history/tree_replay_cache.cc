/*
 * Replays tree moves so that a node's parent can be read from its greatest effected op, and lists
 * subtrees from that result. `apply` checks for cycles against the tree as it stands, so ops go in
 * ascending (lamport, peer) order unless `commutes_with_later` has answered that one may go in
 * late; `take` removes an op so that it can be applied again. These and the seeding keep
 * `parent_refs_` in step with `tree_`, which the late-op answer rests on. For output,
 * `children_cache` builds the index that `push_children_creation` walks.
 */
#include "vesk-internal/history/tree_replay_cache.h"

#include <algorithm>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

[[noreturn]] void parent_cycle() { panic("tree diff cache parent cycle"); }

}  // namespace

// A delete wins over whatever parent the op carries, and a move under `kDeletedTreeRoot` counts as
// deleted too, so parent walks stop at Deleted instead of looking that id up as a node.
TreeParentId tree_op_parent(const TreeOp& op) {
  if (op.kind == TreeOp::Kind::Delete) return TreeParentId::deleted();
  if (!op.parent) return TreeParentId::root();
  if (*op.parent == kDeletedTreeRoot) return TreeParentId::deleted();
  return TreeParentId::node(*op.parent);
}

void TreeParentToChildrenCache::record_change(TreeID target, const TreeParentId& old_parent,
                                              const TreeParentId& new_parent) {
  if (old_parent.kind() != TreeParentId::Kind::Unexist) {
    auto it = map_.find(old_parent);
    if (it == map_.end() || it->second.erase(target) == 0) {
      // The index may hold the target under another parent than the caller names, so every set is
      // searched before giving up; the target must leave its old set, or it would be listed under
      // two parents.
      bool found = false;
      for (auto& [parent, set] : map_) {
        if (set.erase(target) > 0) {
          found = true;
          break;
        }
      }
      if (!found)
        panic(fmt::format(
            "target {} should be present in TreeParentToChildrenCache before moving from {} to {}",
            fmt::format("TreeID {{ peer: {}, counter: {} }}", target.peer, target.counter),
            old_parent.debug(), new_parent.debug()));
    }
  }
  map_[new_parent].insert(target);
}

// Null means no child was ever recorded under this parent. A set emptied by later moves stays in
// the map, so a non-null result may be empty.
const std::set<TreeID>* TreeParentToChildrenCache::children(const TreeParentId& parent) const {
  auto it = map_.find(parent);
  return it == map_.end() ? nullptr : &it->second;
}

const MoveLamportAndID* TreeCacheForDiff::last_effected(TreeID node) const {
  auto it = tree_.find(node);
  if (it == tree_.end()) return nullptr;
  // The set ascends by (lamport, peer), so the first effected op from the back decides the node's
  // place; ineffective ones above it are passed over.
  for (auto op = it->second.rbegin(); op != it->second.rend(); ++op)
    if (op->effected) return &*op;
  return nullptr;
}

TreeParentInfo TreeCacheForDiff::get_parent_with_id(TreeID node) const {
  const MoveLamportAndID* m = last_effected(node);
  if (!m) return {};
  return {tree_op_parent(*m->op), m->op->kind == TreeOp::Kind::Delete ? std::nullopt : m->op->position,
          IdFull{m->id.peer, m->lamport, m->id.counter}};
}

bool TreeCacheForDiff::is_in_deleted(TreeParentId parent) const {
  std::size_t steps = 0;
  for (;;) {
    switch (parent.kind()) {
      case TreeParentId::Kind::Deleted:
        return true;
      case TreeParentId::Kind::Root:
      case TreeParentId::Kind::Unexist:
        return false;
      case TreeParentId::Kind::Node:
        break;
    }
    // A chain without a ring visits each known node at most once, plus perhaps one last parent
    // that `tree_` lacks, which reads as Unexist and ends the walk.
    if (++steps > tree_.size() + 1) parent_cycle();
    parent = get_parent_with_id(*parent.tree_id()).parent;
  }
}

bool TreeCacheForDiff::apply(MoveLamportAndID m) {
  bool effected = true;
  const TreeParentId parent = tree_op_parent(*m.op);
  // Only a node's own create may skip the walk: nothing can lie under a
  // node before its create. A move of a node the replay has not seen (one
  // created before a shallow history's start whose tree the start's state
  // left out) may close a ring through nodes placed under it meanwhile.
  const bool fresh = m.op->kind == TreeOp::Kind::Create && !tree_.contains(m.op->target);
  // Deletes and moves to the root have no chain to climb. Otherwise, with B under A, moving A
  // under B climbs from B to A, meets the target, and the op is recorded as not effected.
  if (!fresh && parent.is_node()) {
    TreeID current = *parent.tree_id();
    std::size_t steps = 0;
    for (;;) {
      if (current == m.op->target) {
        effected = false;
        break;
      }
      if (++steps > tree_.size() + 1) parent_cycle();
      const TreeParentId up = get_parent_with_id(current).parent;
      if (!up.is_node()) break;
      current = *up.tree_id();
    }
  }
  m.effected = effected;
  max_lamport = std::max(max_lamport, m.lamport);
  // The version entry is an exclusive end: counter 5 gives 6. Widening first keeps the addition
  // from overflowing at the greatest counter, where the end is clamped.
  const std::int64_t next = std::int64_t{m.id.counter} + 1;
  const Counter end = next > std::numeric_limits<Counter>::max() ? std::numeric_limits<Counter>::max()
                                                                 : static_cast<Counter>(next);
  if (end <= 0)
    current_vv.remove(m.id.peer);
  else
    current_vv.insert(m.id.peer, end);
  auto& set = tree_[m.op->target];
  // The key is (lamport, peer), and set elements can't be changed in place, so an op applied again
  // replaces its old entry. The old parent count goes first, or the parent would be counted twice.
  if (auto old = set.find(m); old != set.end()) {
    count_parent(*old->op, false);
    set.erase(old);
  }
  count_parent(*m.op, true);
  set.insert(std::move(m));
  return effected;
}

void TreeCacheForDiff::insert_seeded(MoveLamportAndID m) {
  // Holds the op across the move of `m`, and counts its parent only if the entry was new. The
  // effected flag is kept as given, with no cycle check.
  const std::shared_ptr<const TreeOp> op = m.op;
  if (tree_[op->target].insert(std::move(m)).second) count_parent(*op, true);
}

// Counts ineffective ops as well, since a later replay may make them effective. Entries are erased
// at zero because `named_as_parent` tests mere presence.
void TreeCacheForDiff::count_parent(const TreeOp& op, bool added) {
  const TreeParentId parent = tree_op_parent(op);
  if (!parent.is_node()) return;
  if (added) {
    ++parent_refs_[*parent.tree_id()];
    return;
  }
  auto it = parent_refs_.find(*parent.tree_id());
  if (it == parent_refs_.end()) panic("tree diff cache parent count below zero");
  if (--it->second == 0) parent_refs_.erase(it);
}

bool TreeCacheForDiff::commutes_with_later(const TreeOp& op, IdLp at) const {
  // A node no op names as parent has no children at any time, so no parent
  // chain but one starting at the node itself passes through it: placing it
  // anywhere changes no other op's cycle check. Its own check finds itself
  // only when it is its own new parent, at any time alike.
  if (named_as_parent(op.target)) return false;
  auto it = tree_.find(op.target);
  if (it == tree_.end() || it->second.empty()) return true;
  const MoveLamportAndID& last = *it->second.rbegin();
  // With the node's last op at lamport 7, peer 2, a new op at (7, 3) commutes, while one at (6, 9)
  // doesn't: the later op would still decide the place.
  return std::tie(last.lamport, last.id.peer) < std::tie(at.lamport, at.peer);
}

std::optional<MoveLamportAndID> TreeCacheForDiff::take(TreeID target, ID id, Lamport lamport) {
  auto it = tree_.find(target);
  if (it == tree_.end()) return std::nullopt;
  // The comparison reads just lamport and peer, so a null op is enough for the lookup.
  MoveLamportAndID key{nullptr, id, lamport, false};
  auto found = it->second.find(key);
  if (found == it->second.end()) return std::nullopt;
  MoveLamportAndID out = *found;
  count_parent(*out.op, false);
  // The emptied set stays in `tree_`, so the node still counts as seen and even its create takes
  // the cycle walk when applied again. `current_vv` and `max_lamport` are left as they were.
  it->second.erase(found);
  return out;
}

VeskResult<void> TreeCacheForDiff::push_children_creation(TreeID node,
                                                          const TreeParentToChildrenCache& children,
                                                          std::vector<TreeDeltaItem>& out) const {
  std::size_t emitted = 0;
  std::vector<TreeID> stack{node};
  while (!stack.empty()) {
    const TreeID n = stack.back();
    stack.pop_back();
    const std::set<TreeID>* kids = children.children(TreeParentId::node(n));
    if (!kids) continue;
    struct Child {
      TreeID id;
      std::optional<FractionalIndex> position;
      IdFull last;
    };
    std::vector<Child> collected;
    for (const TreeID& child : *kids) {
      const MoveLamportAndID* m = last_effected(child);
      if (!m)
        panic(fmt::format("child TreeID {{ peer: {}, counter: {} }} has no last effective move",
                          child.peer, child.counter));
      if (tree_op_parent(*m->op) != TreeParentId::node(n))
        panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                          tree_op_parent(*m->op).debug(), TreeParentId::node(n).debug()));
      collected.push_back({child, m->op->position, IdFull{m->id.peer, m->lamport, m->id.counter}});
    }
    // Siblings without a position come first, then by position; equal positions fall back to the
    // last move's lamport and peer, which makes the order the same for the same ops.
    std::stable_sort(collected.begin(), collected.end(), [](const Child& a, const Child& b) {
      if (a.position.has_value() != b.position.has_value()) return !a.position.has_value();
      if (a.position && *a.position != *b.position) return *a.position < *b.position;
      return std::tie(a.last.lamport, a.last.peer) < std::tie(b.last.lamport, b.last.peer);
    });
    emitted += collected.size();
    // Each node has one current parent, so a proper subtree can't list more nodes than `tree_`
    // holds. Checking before the append keeps the current group out of `out`.
    if (emitted > tree_.size())
      return std::unexpected(vesk_common::VeskError::DecodeError(fmt::format(
          "the tree history puts TreeID {{ peer: {}, counter: {} }} under its own subtree", n.peer,
          n.counter)));
    for (const Child& c : collected) {
      out.push_back({c.id,
                     delta::TreeInternalDiff::create(TreeParentId::node(n), *c.position),
                     c.last});
    }
    // A whole sibling group is emitted before any of its children, and the last sibling is
    // expanded first: A, B with children A1, B1 come out as A, B, B1, A1.
    for (const Child& c : collected) stack.push_back(c.id);
  }
  return {};
}

TreeParentToChildrenCache TreeCacheForDiff::children_cache() const {
  TreeParentToChildrenCache out;
  for (const auto& [node, ops] : tree_) {
    if (node == kDeletedTreeRoot) continue;
    if (const MoveLamportAndID* m = last_effected(node))
      out.record_change(node, TreeParentId::unexist(), tree_op_parent(*m->op));
  }
  return out;
}

}  // namespace vesk_internal
