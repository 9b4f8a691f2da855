// Bringing the summaries up to date after a change, and renumbering parent
// slots after children moved. Included by fanleaf/btree.h.
#pragma once

namespace fanleaf {

template <BTreeTrait B>
void BTree<B>::recursive_update_cache(ArenaIndex n, bool can_use_diff, std::optional<CacheDiff> diff) {
  // An instance whose summaries admit no differences (a position range, say)
  // is always recomputed level by level, whatever the caller allows.
  const bool use_diff = can_use_diff && B::use_diff;
  if (n.is_leaf()) {
    const LeafT& l = leaf(LeafIndex(n.raw()));
    NodeT& p = node(l.parent_index());
    p.children[leaf_slot(p, n)].cache = B::get_elem_cache(l.elem);
    n = l.parent_index();
  }
  if (use_diff && diff) {
    recursive_update_cache_with_diff(n, *diff);
    return;
  }
  if (use_diff) {
    NodeT& nn = node(n);
    if (nn.parent) {
      NodeT& p = node(*nn.parent);
      CacheDiff d = B::calc_cache_internal(p.children[nn.parent_slot].cache, nn.children.span());
      recursive_update_cache_with_diff(*nn.parent, d);
      return;
    }
  } else {
    const NodeT* cur = &node(n);
    while (cur->parent) {
      NodeT& p = node(*cur->parent);
      B::calc_cache_internal(p.children[cur->parent_slot].cache, cur->children.span());
      cur = &p;
    }
  }
  recompute_root_cache();
}

template <BTreeTrait B>
void BTree<B>::recursive_update_cache_with_diff(ArenaIndex n, const CacheDiff& diff) {
  // One lookup per level: each parent found is the next level's node, live
  // as the parent of a live node, so its entry's bookkeeping is not read.
  const NodeT* cur = &node(n);
  while (cur->parent) {
    NodeT& p = node_live(*cur->parent);
    B::add_cache_diff(p.children[cur->parent_slot].cache, diff);
    cur = &p;
  }
  B::add_cache_diff(root_cache_, diff);
}

template <BTreeTrait B>
void BTree<B>::update_children_parent_slot_from(ArenaIndex n, std::size_t from) {
  NodeT& nn = node(n);
  if (from >= nn.children.size() || nn.children[0].is_leaf()) return;
  for (std::size_t i = from; i < nn.children.size(); ++i) {
    node_live(nn.children[i].index).parent_slot = static_cast<std::uint8_t>(i);
  }
}

template <BTreeTrait B>
void BTree<B>::repoint_children(ArenaIndex n, std::size_t from) {
  NodeT& nn = node(n);
  for (std::size_t i = from; i < nn.children.size(); ++i) {
    ArenaIndex c = nn.children[i].index;
    if (c.is_leaf()) {
      leaf_live(LeafIndex(c.raw())).parent = n.raw();
    } else {
      NodeT& cn = node_live(c);
      cn.parent = n;
      cn.parent_slot = static_cast<std::uint8_t>(i);
    }
  }
}

}  // namespace fanleaf
