// Building a whole tree bottom-up from a sequence of known length.
// Included by fanleaf/btree.h.
#pragma once

namespace fanleaf {

// Works level by level: elements become leaves under the lowest internal nodes, then each pass
// groups one level under new parents until a single node is left. Child lists stay in temporaries
// until the next step moves them into the arena.
template <BTreeTrait B>
template <std::ranges::sized_range R>
BTree<B> BTree<B>::from_iter(R&& elems) {
  struct TempInternalNode {
    ArenaIndex node_index;
    ChildrenT children;
    Cache cache{};
  };
  BTree tree;
  const std::size_t n = static_cast<std::size_t>(std::ranges::size(elems));
  tree.leaf_nodes_.reserve(n);
  auto new_temp = [&tree] {
    return TempInternalNode{ArenaIndex::internal(tree.internal_nodes_.emplace(NodeT{})), {}, Cache{}};
  };
  // Rounds up, with a floor of one since a node is created even for an empty range; kBulkFill + 1
  // entries need 2.
  auto nodes_for = [](std::size_t count) { return std::max<std::size_t>(1, (count + kBulkFill - 1) / kBulkFill); };

  std::vector<TempInternalNode> level;
  level.reserve(nodes_for(n));
  level.push_back(new_temp());
  for (auto&& e : elems) {
    if (level.back().children.size() == kBulkFill) {
      B::calc_cache_internal(level.back().cache, level.back().children.span());
      level.push_back(new_temp());
    }
    Elem elem(std::forward<decltype(e)>(e));
    // Must run before elem is moved into its leaf.
    Cache c = B::get_elem_cache(elem);
    RawIndex li = tree.leaf_nodes_.emplace(LeafT{std::move(elem), level.back().node_index.raw()});
    level.back().children.push_back(ChildT{ArenaIndex::leaf(li), std::move(c)});
  }

  while (level.size() > 1) {
    std::vector<TempInternalNode> upper;
    upper.reserve(nodes_for(level.size()));
    upper.push_back(new_temp());
    for (TempInternalNode& lower : level) {
      if (upper.back().children.size() == kBulkFill) upper.push_back(new_temp());
      lower.cache = Cache{};
      B::calc_cache_internal(lower.cache, lower.children.span());
      // Fetched after new_temp(), whose emplace may grow the arena holding ln.
      NodeT& ln = tree.node(lower.node_index);
      ln.children = std::move(lower.children);
      ln.parent = upper.back().node_index;
      // Read before the push below, so the first child gets slot 0.
      ln.parent_slot = static_cast<std::uint8_t>(upper.back().children.size());
      upper.back().children.push_back(ChildT{lower.node_index, std::move(lower.cache)});
    }
    level = std::move(upper);
  }

  // The children already record top's index as their parent, so top itself becomes the root and
  // the initial one is dropped. An empty range leaves it childless.
  TempInternalNode& top = level.front();
  (void)tree.internal_nodes_.remove(tree.root_.raw());
  NodeT& root = tree.node(top.node_index);
  root.children = std::move(top.children);
  tree.root_ = top.node_index;
  tree.root_cache_ = Cache{};
  B::calc_cache_internal(tree.root_cache_, root.children.span());
  return tree;
}

}  // namespace fanleaf
