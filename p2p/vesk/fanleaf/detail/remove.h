// Underflow repair, removal of leaves and emptied nodes, level reduction and
// freeing of subtrees. Included by fanleaf/btree.h.
#pragma once

namespace fanleaf {

// Takes leaves out and repairs the tree where nodes become empty or too small. remove_leaf
// corrects the summaries first; the structural steps then only regroup children or drop empty
// nodes. The function here handles one node on one level, merging it with a sibling or evening the
// two out, and returns the next node to look at, or nullopt when the repair can stop. The root is
// never freed: it may end up empty, or take over the children of a single internal child.
template <BTreeTrait B>
std::optional<ArenaIndex> BTree<B>::handle_lack_single_layer(ArenaIndex n) {
  if (n == root_) {
    try_reduce_levels();
    return std::nullopt;
  }
  NodeT& nn = node(n);
  if (!nn.parent) [[unlikely]]
    fatal(kAbsentValue);
  const ArenaIndex parent = *nn.parent;
  const std::size_t s = nn.parent_slot;
  NodeT& p = node(parent);

  // Nothing to merge, so the node and its entry simply go and the later siblings move down one
  // slot.
  if (nn.children.empty()) {
    p.children.remove(s);
    (void)internal_nodes_.remove(n.raw());
    update_children_parent_slot_from(parent, s);
    return parent;
  }

  std::size_t left_slot;
  bool node_is_left;
  // Pairs with the left sibling when there is one. A node that is the only child has no partner,
  // so the problem is passed to the parent.
  if (s > 0) {
    if (s - 1 >= p.children.size()) return parent;
    left_slot = s - 1;
    node_is_left = false;
  } else if (p.children.size() >= 2) {
    left_slot = 0;
    node_is_left = true;
  } else {
    return parent;
  }
  const std::size_t right_slot = left_slot + 1;
  const ArenaIndex left = p.children[left_slot].index;
  const ArenaIndex right = p.children[right_slot].index;
  // The pair's summaries are recomputed from scratch below; a merge leaves the
  // removed slot's entry gone with it.
  p.children[left_slot].cache = Cache{};
  p.children[right_slot].cache = Cache{};

  auto [ln, rn] = get2_internal_mut(left, right);
  must(ln);
  must(rn);
  const std::size_t lc = ln->children.size();
  const std::size_t rc = rn->children.size();

  if (lc + rc < kMaxChildren) {
    // The node n survives whichever side it is on, and the sibling is the one freed.
    if (node_is_left) {
      for (ChildT& c : rn->children) ln->children.push_back(std::move(c));
      // purge frees everything still listed under the node, so the moved children must be off its
      // list first.
      rn->children.clear();
      B::calc_cache_internal(p.children[left_slot].cache, ln->children.span());
      p.children.remove(right_slot);
      purge(right);
      update_children_parent_slot_from(parent, right_slot);
      // The first lc children kept their parent and slots; only those appended need new ones.
      repoint_children(left, lc);
    } else {
      ChildrenT merged = std::move(ln->children);
      ln->children.clear();
      for (ChildT& c : rn->children) merged.push_back(std::move(c));
      rn->children = std::move(merged);
      B::calc_cache_internal(p.children[right_slot].cache, rn->children.span());
      p.children.remove(left_slot);
      purge(left);
      update_children_parent_slot_from(parent, left_slot);
      repoint_children(right, 0);
    }
  } else {
    // Half the difference moves over: 3 and 9 become 6 and 6, while 8 and 5 become 7 and 6.
    const std::size_t k = (lc > rc ? lc - rc : rc - lc) / 2;
    if (lc < rc) {
      for (std::size_t j = 0; j < k; ++j) ln->children.push_back(std::move(rn->children[j]));
      delete_range(rn->children, RangeTo{k});
    } else {
      ChildrenT moved = ln->children.split_off(lc - k);
      for (ChildT& c : rn->children) moved.push_back(std::move(c));
      rn->children = std::move(moved);
    }
    B::calc_cache_internal(p.children[left_slot].cache, ln->children.span());
    B::calc_cache_internal(p.children[right_slot].cache, rn->children.span());
    if (lc < rc) repoint_children(left, lc);
    repoint_children(right, 0);
  }
  return node(parent).children.size() < kLackBelow ? std::optional<ArenaIndex>(parent) : std::nullopt;
}

// An index that is no longer live gives nullopt and changes nothing.
template <BTreeTrait B>
std::optional<typename B::Elem> BTree<B>::remove_leaf(LeafIndex l) {
  LeafT* lp = leaf_nodes_.get(l.raw());
  if (lp == nullptr) return std::nullopt;
  const ArenaIndex pi = lp->parent_index();
  NodeT& p = node(pi);
  const std::size_t m = p.children.size();
  p.children.remove(leaf_slot(p, l.arena()));
  std::optional<LeafT> removed = leaf_nodes_.remove(l.raw());
  std::optional<Elem> elem(std::move(must(removed ? &*removed : nullptr)->elem));
  // Starts at the parent, as the leaf is gone, and comes before any repair, since freeing an
  // emptied node does not correct the summaries above it.
  recursive_update_cache(pi, true, std::nullopt);
  // m is the count before the removal, so m < kLackBelow + 1 means that fewer than kLackBelow
  // remain.
  if (m == 1) {
    remove_internal_node(pi);
  } else if (m < kLackBelow + 1) {
    repair_upwards(pi);
  }
  return elem;
}

// Expects a node without children and summaries already corrected. Climbs as long as the freed
// node was its parent's only child, and stops at the root, which stays in place even when empty.
template <BTreeTrait B>
void BTree<B>::remove_internal_node(ArenaIndex n) {
  for (;;) {
    if (n == root_) return;
    std::optional<NodeT> removed = internal_nodes_.remove(n.unwrap_internal());
    NodeT& nn = *must(removed ? &*removed : nullptr);
    if (!nn.parent) [[unlikely]]
      fatal(kUnreachable);
    const ArenaIndex parent = *nn.parent;
    NodeT& p = node(parent);
    const std::size_t m = p.children.size();
    const std::size_t slot = nn.parent_slot;
    if (slot >= m) [[unlikely]]
      fatal_bounds(m, slot);
    p.children.remove(slot);
    update_children_parent_slot_from(parent, slot);
    if (m == 1) {
      n = parent;
      continue;
    }
    if (m < kLackBelow + 1) repair_upwards(parent);
    return;
  }
}

// A root with one internal child takes over that child's children, repeatedly if need be, so root_
// stays valid. The content is the same, so root_cache_ stands, and the order is kept, so the
// children need a new parent but no new slots. A single leaf child is left alone.
template <BTreeTrait B>
void BTree<B>::try_reduce_levels() {
  NodeT& r = node(root_);
  bool collapsed = false;
  while (r.children.size() == 1 && r.children[0].is_internal()) {
    std::optional<NodeT> child = internal_nodes_.remove(r.children[0].index.raw());
    r.children = std::move(must(child ? &*child : nullptr)->children);
    collapsed = true;
  }
  if (!collapsed) return;
  r.parent.reset();
  r.parent_slot = kUnplacedSlot;
  for (const ChildT& c : r.children) {
    if (c.is_leaf()) {
      leaf(LeafIndex(c.index.raw())).parent = root_.raw();
    } else {
      node(c.index).parent = root_;
    }
  }
}

// Frees the node and all it still lists, using its own stack rather than recursion. The entry in
// the parent is the caller's to remove.
template <BTreeTrait B>
void BTree<B>::purge(ArenaIndex index) {
  std::vector<ArenaIndex> work;
  work.reserve(1);
  work.push_back(index);
  while (!work.empty()) {
    ArenaIndex e = work.back();
    work.pop_back();
    if (e.is_leaf()) {
      (void)leaf_nodes_.remove(e.raw());
    } else if (std::optional<NodeT> n = internal_nodes_.remove(e.raw())) {
      for (const ChildT& c : n->children) work.push_back(c.index);
    }
  }
}

// Keeps the live entries in order. Neither the survivors' stored slots nor the summaries are
// adjusted here.
template <BTreeTrait B>
void BTree<B>::filter_deleted_children(ArenaIndex n) {
  NodeT& nn = node(n);
  ChildrenT kept;
  for (ChildT& c : nn.children) {
    const bool live = c.is_leaf() ? leaf_nodes_.contains(c.index.raw()) : internal_nodes_.contains(c.index.raw());
    if (live) kept.push_back(std::move(c));
  }
  nn.children = std::move(kept);
}

}  // namespace fanleaf
