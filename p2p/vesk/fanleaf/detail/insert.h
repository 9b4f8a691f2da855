// Insertion, cutting an element at a cursor, and splitting a full node.
// Included by fanleaf/btree.h.
#pragma once

namespace fanleaf {

// Puts elements into the tree at a queried place, at a cursor or at either end, and splits nodes
// that fill up. An element is first offered to the one already there to absorb; failing that it
// becomes a leaf of its own, after a cut if the place lies inside an element. The order is fixed:
// bottom entry, then summaries up to root_cache_, then split_at, since the summary update follows
// ancestors noted before the split. Between those steps a node may briefly hold kMaxChildren
// children. Appends reuse the right edge remembered in tail_ once check_tail has confirmed it.
template <BTreeTrait B>
template <class F>
  requires Finder<F, B>
std::pair<Cursor, SplittedLeaves> BTree<B>::insert(const typename F::QueryArg& arg, Elem elem) {
  Descent way;
  auto [result, finder] = descend<F, true>(arg, &way);
  (void)finder;
  if (!result) return {push(std::move(elem)), SplittedLeaves{}};
  return insert_at(result->cursor, std::move(elem), &way);
}

// With no descent recorded, insert_at checks the leaf, finds its slot by scanning the parent and
// climbs by parent links.
template <BTreeTrait B>
std::pair<Cursor, SplittedLeaves> BTree<B>::insert_by_path(Cursor cursor, Elem elem) {
  return insert_at(cursor, std::move(elem), nullptr);
}

template <BTreeTrait B>
std::pair<Cursor, SplittedLeaves> BTree<B>::insert_at(Cursor cursor, Elem elem, const Descent* way) {
  SplittedLeaves splitted;
  // Taken before try_insert moves the element away. The diff covers the whole new element, so it
  // fits the ancestors equally whether the element is absorbed, merged or given its own leaf.
  Cache elem_cache = B::get_elem_cache(elem);
  std::optional<CacheDiff> diff;
  if constexpr (B::use_diff) diff = B::diff_from_cache(elem_cache);

  Cursor result = cursor;
  // Only noted here and split at the very end: an earlier split would move children away from the
  // slots the summary update is about to use.
  std::optional<ArenaIndex> full_parent;
  // A cut that had to split the parent first leaves the recorded ancestors
  // behind; nothing else here adds or frees a node.
  const std::size_t nodes_before = internal_nodes_.size();
  // A descent's leaf is live; a caller's cursor is checked.
  LeafT& l = way != nullptr ? leaf_live(cursor.leaf) : leaf(cursor.leaf);
  // Where the given leaf ends up in the bottom node a descent recorded, and
  // whether its element changed (a new leaf beside it leaves its entry as is).
  std::size_t slot = way != nullptr ? way->slot[way->depth - 1] : 0;
  bool changed = true;
  std::expected<void, Elem> absorbed = l.elem.try_insert(cursor.offset, std::move(elem));
  if (!absorbed) {
    Elem back = std::move(absorbed.error());
    const std::size_t len = static_cast<std::size_t>(l.elem.rle_len());
    // The element was handed back, so try the edges: at offset 0 it must merge in front of the
    // leaf's element, at the end behind it. The argument order of can_merge follows that order.
    if (cursor.offset == 0 && back.can_merge(l.elem)) {
      l.elem.merge_left(back);
    } else if (cursor.offset == len && l.elem.can_merge(back)) {
      l.elem.merge_right(back);
    } else if (way != nullptr && (cursor.offset == 0 || cursor.offset == len)) {
      // At an element's boundary nothing is cut, and the descent knows the
      // leaf's parent and slot: neither the leaf nor a scan is needed.
      changed = false;
      const std::size_t d = way->depth;
      const ArenaIndex pi = descent_index(*way, d - 1);
      NodeT& p = *way->node[d - 1];
      // With the given leaf at slot 3, offset 0 puts the new leaf at 3 and pushes the given one to
      // 4; an offset at the end puts the new leaf at 4.
      const std::size_t at = cursor.offset == 0 ? slot : slot + 1;
      if (cursor.offset == 0) ++slot;
      RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(back), pi.raw()});
      p.children.insert(at, ChildT{ArenaIndex::leaf(fresh), std::move(elem_cache)});
      if (p.children.size() >= kMaxChildren) full_parent = pi;
      result = Cursor{LeafIndex(fresh), 0};
    } else {
      LeafSplitPlace place = split_leaf_if_needed(cursor);
      RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(back), place.parent.raw()});
      NodeT& p = node(place.parent);
      // After a cut, place.slot is where the right half sits, so inserting there lands the new
      // leaf between the two halves.
      p.children.insert(place.slot, ChildT{ArenaIndex::leaf(fresh), std::move(elem_cache)});
      if (p.children.size() >= kMaxChildren) full_parent = place.parent;
      result = Cursor{LeafIndex(fresh), 0};
      if (place.created) splitted.push_back(*place.created);
      // The cut keeps the given leaf where it was, its entry already current.
      changed = false;
    }
  }
  if (way != nullptr && internal_nodes_.size() == nodes_before) {
    update_caches_along(*way, slot, changed ? &l : nullptr, diff);
  } else {
    // The given leaf still shares its parent with the new one, so climbing from it reaches the
    // right ancestors even after a split.
    recursive_update_cache(cursor.leaf.arena(), B::use_diff, std::move(diff));
  }
  if (full_parent) split_at(*full_parent);
  return {result, splitted};
}

// Walks the recorded path from the bottom up. Needs a depth of at least 1 and no split since the
// descent. A null changed means the bottom entries are already current.
template <BTreeTrait B>
void BTree<B>::update_caches_along(const Descent& way, std::size_t slot, const LeafT* changed,
                                   const std::optional<CacheDiff>& diff) {
  const std::size_t d = way.depth;
  if (changed != nullptr) {
    NodeT& bottom = *way.node[d - 1];
    if (slot >= bottom.children.size()) [[unlikely]]
      fatal_bounds(bottom.children.size(), slot);
    bottom.children.data()[slot].cache = B::get_elem_cache(changed->elem);
  }
  if constexpr (B::use_diff) {
    if (diff) {
      // Entry slot[k] of node[k] stands for node[k + 1], so depth 3 updates levels 1 and 0. The
      // root has no entry above it, hence root_cache_ is handled apart.
      for (std::size_t k = d - 1; k-- > 0;) B::add_cache_diff(way.node[k]->children.data()[way.slot[k]].cache, *diff);
      B::add_cache_diff(root_cache_, *diff);
      return;
    }
  }
  // Must run from the bottom up, as each summary is computed from the entries refreshed one level
  // below.
  for (std::size_t k = d - 1; k-- > 0;) {
    B::calc_cache_internal(way.node[k]->children.data()[way.slot[k]].cache, way.node[k + 1]->children.span());
  }
  recompute_root_cache();
}

// Finds the parent and slot where a new leaf for this cursor belongs, cutting the element only if
// the offset is strictly inside it. Only the parent's own entries are refreshed; the levels above
// are left to the caller.
template <BTreeTrait B>
LeafSplitPlace BTree<B>::split_leaf_if_needed(Cursor cursor) {
  for (;;) {
    LeafT& l = leaf(cursor.leaf);
    ArenaIndex pi = l.parent_index();
    NodeT& p = node(pi);
    const std::size_t i = leaf_slot(p, cursor.leaf.arena());
    const std::size_t len = static_cast<std::size_t>(l.elem.rle_len());
    if (cursor.offset == 0) {
      std::optional<LeafIndex> before;
      // Looks only within the same parent, so the first child reports no leaf before it even if a
      // neighbouring node has one.
      if (i > 0) before = LeafIndex::from(p.children[i - 1].index);
      return LeafSplitPlace{pi, i, Cursor{cursor.leaf, 0}, before, std::nullopt};
    }
    if (cursor.offset == len) {
      std::optional<Cursor> at;
      if (i + 1 < p.children.size()) {
        at = Cursor{LeafIndex::from(p.children[i + 1].index), 0};
      } else if (std::optional<ArenaIndex> next = next_same_level_in_node(cursor.leaf.arena())) {
        at = Cursor{LeafIndex::from(*next), 0};
      }
      return LeafSplitPlace{pi, i + 1, at, cursor.leaf, std::nullopt};
    }
    if (cursor.offset > len) [[unlikely]]
      fatal(fmt::format("elem.rle_len={} but pos.offset={} Elem:{}", len, cursor.offset, l.elem));
    // Leaves room for two more children, the right half and the leaf the caller puts between.
    // After the split the leaf may belong to the new sibling, so parent and slot are read again.
    if (p.children.size() >= kMaxChildren - 1) {
      split_at(pi);
      continue;
    }
    // Cutting length 10 at offset 4 leaves 4 in the old leaf and moves 6 to the new one, which is
    // reported as created.
    Elem right = l.elem.split(cursor.offset);
    p.children[i].cache = B::get_elem_cache(l.elem);
    Cache right_cache = B::get_elem_cache(right);
    RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(right), pi.raw()});
    p.children.insert(i + 1, ChildT{ArenaIndex::leaf(fresh), std::move(right_cache)});
    return LeafSplitPlace{pi, i + 1, Cursor{LeafIndex(fresh), 0}, cursor.leaf, LeafIndex(fresh)};
  }
}

// The remembered edge holds only while each recorded node's last child is still the next one
// recorded, from the root to the last leaf. Depth 0 means nothing was recorded yet; null tells
// push to walk again.
template <BTreeTrait B>
typename BTree<B>::NodeT* BTree<B>::check_tail(const TailPath& t) const {
  const std::size_t d = t.depth;
  if (d == 0 || t.at[0] != internal_nodes_.get(root_.raw())) return nullptr;
  for (std::size_t k = 0; k < d; ++k) {
    const ChildrenT& ch = t.at[k]->children;
    const ArenaIndex want = k + 1 < d ? ArenaIndex::internal(t.index[k + 1]) : t.leaf.arena();
    if (ch.empty() || ch.data()[ch.size() - 1].index != want) return nullptr;
  }
  return t.at[d - 1];
}

template <BTreeTrait B>
typename BTree<B>::NodeT* BTree<B>::walk_tail(TailPath& t) {
  NodeT* n = &node(root_);
  t.index[0] = root_.raw();
  std::size_t d = 0;
  for (;;) {
    if (n->children.empty()) [[unlikely]]
      fatal(kAbsentValue);
    // Guards the write to index[d + 1] below.
    if (d + 1 >= kMaxPathDepth) [[unlikely]]
      fatal(kCapacityExceeded);
    t.at[d] = n;
    const ChildT& c = n->children.back();
    if (c.is_leaf()) {
      t.depth = d + 1;
      t.leaf = LeafIndex(c.index.raw());
      t.leaf_at = &leaf(t.leaf);
      return n;
    }
    t.index[d + 1] = c.index.raw();
    n = &node(c.index);
    ++d;
  }
}

// Same work as update_caches_along, but the slot is the last child at each level, so none is
// recorded. It has to run before a split, which would break that rule.
template <BTreeTrait B>
void BTree<B>::update_tail_caches(const TailPath& t, bool from_leaf, const std::optional<CacheDiff>& diff) {
  const std::size_t d = t.depth;
  NodeT* const* at = t.at.data();
  auto last = [](NodeT* n) -> ChildT& { return n->children.data()[n->children.size() - 1]; };
  if (from_leaf) last(at[d - 1]).cache = B::get_elem_cache(t.leaf_at->elem);
  if constexpr (B::use_diff) {
    if (diff) {
      for (std::size_t k = d - 1; k-- > 0;) B::add_cache_diff(last(at[k]).cache, *diff);
      B::add_cache_diff(root_cache_, *diff);
      return;
    }
  }
  for (std::size_t k = d - 1; k-- > 0;) B::calc_cache_internal(last(at[k]).cache, at[k + 1]->children.span());
  recompute_root_cache();
}

template <BTreeTrait B>
Cursor BTree<B>::push(Elem elem) {
  Cache elem_cache = B::get_elem_cache(elem);
  std::optional<CacheDiff> diff;
  if constexpr (B::use_diff) diff = B::diff_from_cache(elem_cache);
  NodeT& root = node(root_);
  // An empty root has no last child to follow, so the first leaf goes straight under it and the
  // remembered edge is not used.
  if (root.children.empty()) {
    RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(elem), root_.raw()});
    node(root_).children.push_back(ChildT{ArenaIndex::leaf(fresh), std::move(elem_cache)});
    recursive_update_cache(root_, B::use_diff, std::move(diff));
    return Cursor{LeafIndex(fresh), 0};
  }
  if (!tail_.path) tail_.path = std::make_unique<TailPath>();
  TailPath& t = *tail_.path;
  NodeT* bottom = check_tail(t);
  if (bottom == nullptr) bottom = walk_tail(t);
  const LeafIndex last_index = t.leaf;
  LeafT& l = *t.leaf_at;
  if (l.elem.can_merge(elem)) {
    // The old length is where the appended part begins: 3 merged onto 5 returns offset 5.
    std::size_t old_len = static_cast<std::size_t>(l.elem.rle_len());
    l.elem.merge_right(elem);
    update_tail_caches(t, true, diff);
    return Cursor{last_index, old_len};
  }
  const RawIndex pi = t.index[t.depth - 1];
  RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(elem), pi});
  bottom->children.push_back(ChildT{ArenaIndex::leaf(fresh), std::move(elem_cache)});
  const bool full = bottom->children.size() >= kMaxChildren;
  t.leaf = LeafIndex(fresh);
  t.leaf_at = &leaf(t.leaf);
  update_tail_caches(t, false, diff);
  if (full) {
    split_at(ArenaIndex::internal(pi));
    // The new leaf now sits under the new right sibling, mostly the last
    // child of the old parent's parent; the next append's check confirms
    // that or walks afresh.
    if (const std::size_t d = t.depth; d >= 2) {
      const ChildT& c = t.at[d - 2]->children.back();
      NodeT& sibling = node(c.index);
      if (!sibling.children.empty() && sibling.children.back().index == t.leaf.arena()) {
        t.at[d - 1] = &sibling;
        t.index[d - 1] = c.index.raw();
      }
    }
  }
  return Cursor{LeafIndex(fresh), 0};
}

template <BTreeTrait B>
Cursor BTree<B>::prepend(Elem elem) {
  std::optional<LeafIndex> first = first_leaf();
  if (!first) {
    // first_leaf also gives nothing when it meets an empty inner node, so only an empty root
    // counts as an empty tree.
    if (!node(root_).children.empty()) [[unlikely]]
      fatal(kAbsentValue);
    return push(std::move(elem));
  }
  LeafT& f = leaf(*first);
  if (elem.can_merge(f.elem)) {
    f.elem.merge_left(elem);
    recursive_update_cache(first->arena(), true, std::nullopt);
    return Cursor{*first, 0};
  }
  ArenaIndex pi = f.parent_index();
  Cache elem_cache = B::get_elem_cache(elem);
  RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(elem), pi.raw()});
  NodeT& p = node(pi);
  p.children.insert(0, ChildT{ArenaIndex::leaf(fresh), std::move(elem_cache)});
  const bool full = p.children.size() >= kMaxChildren;
  // Started from the old first leaf, which shares the parent with the new one; with no diff given,
  // the change is worked out from the parent's children.
  recursive_update_cache(first->arena(), true, std::nullopt);
  if (full) split_at(pi);
  return Cursor{LeafIndex(fresh), 0};
}

// root_ keeps its index: the old children move into a fresh left node and the root takes the two
// halves, making the tree one level higher. The right half's children were repointed by split_at,
// so only the left half's still name the root as parent and need it at the end.
template <BTreeTrait B>
void BTree<B>::split_root(Cache left_cache, ChildT right) {
  NodeT& rn = node(right.index);
  rn.parent = root_;
  rn.parent_slot = 1;
  ChildrenT left_children = std::move(node(root_).children);
  node(root_).children.clear();
  NodeT left_node;
  left_node.children = std::move(left_children);
  left_node.parent = root_;
  left_node.parent_slot = 0;
  ArenaIndex left = ArenaIndex::internal(internal_nodes_.emplace(std::move(left_node)));
  NodeT& root = node(root_);
  root.parent.reset();
  root.parent_slot = 0;
  Cache rc = std::move(root_cache_);
  root_cache_ = Cache{};
  root.children.push_back(ChildT{left, std::move(left_cache)});
  root.children.push_back(std::move(right));
  B::calc_cache_internal(rc, root.children.span());
  root_cache_ = std::move(rc);
  repoint_children(left, 0);
}

// Moves the upper half of the children to a new right sibling, 13 giving 6 and 7, and goes on
// upwards while the parent becomes full. Content is only regrouped, so the summaries above the
// split are not touched and must already be current.
template <BTreeTrait B>
void BTree<B>::split_at(ArenaIndex n) {
  for (;;) {
    NodeT& nn = node(n);
    const std::optional<ArenaIndex> parent = nn.parent;
    const std::size_t slot = nn.parent_slot;
    const std::size_t k = nn.children.size() / 2;
    ChildrenT moved = nn.children.split_off(k);
    NodeT right_node;
    right_node.parent = parent;
    right_node.parent_slot = kUnplacedSlot;
    ArenaIndex right = ArenaIndex::internal(internal_nodes_.emplace(std::move(right_node)));
    Cache left_cache = summarize(node(n).children.span());
    node(right).children = std::move(moved);
    repoint_children(right, 0);
    Cache right_cache = summarize(node(right).children.span());
    if (!parent) {
      split_root(std::move(left_cache), ChildT{right, std::move(right_cache)});
      return;
    }
    NodeT& p = node(*parent);
    if (slot >= p.children.size()) [[unlikely]]
      fatal_bounds(p.children.size(), slot);
    p.children[slot].cache = std::move(left_cache);
    p.children.insert(slot + 1, ChildT{right, std::move(right_cache)});
    // Gives the new sibling its real slot in place of kUnplacedSlot and shifts the slots of those
    // after it.
    update_children_parent_slot_from(*parent, slot + 1);
    if (p.children.size() < kMaxChildren) return;
    n = *parent;
  }
}

}  // namespace fanleaf
