// End leaves, paths, same-level neighbours, cursors and their order.
// Included by fanleaf/btree.h; not a public header of its own.
#pragma once

namespace fanleaf {

// Finds the end leaves, paths and neighbours, and orders and moves cursors. Leaves have no links
// to each other, so a neighbour is reached by climbing to an ancestor with a sibling on that side
// and coming down its near edge. An internal node stores its slot in its parent, while a leaf
// knows only the parent and is looked up there with leaf_slot. The climbs rely on the leaves all
// lying at the same depth and on parent links and slots being current.
template <BTreeTrait B>
std::optional<LeafIndex> BTree<B>::first_leaf() const {
  const NodeT* n = &node(root_);
  for (;;) {
    if (n->children.empty()) return std::nullopt;
    const ChildT& c = n->children.front();
    if (c.is_leaf()) return LeafIndex(c.index.raw());
    n = &node(c.index);
  }
}

template <BTreeTrait B>
std::optional<LeafIndex> BTree<B>::last_leaf() const {
  const NodeT* n = &node(root_);
  for (;;) {
    if (n->children.empty()) return std::nullopt;
    const ChildT& c = n->children.back();
    if (c.is_leaf()) return LeafIndex(c.index.raw());
    n = &node(c.index);
  }
}

// Built from the target up and then reversed, so the root comes first with slot 0. A leaf at slot
// 2 of the node at slot 1 of the root gives the slots 0, 1, 2.
template <BTreeTrait B>
Path BTree<B>::get_path(ArenaIndex target) const {
  Path path;
  ArenaIndex n = target;
  while (n != root_) {
    if (n.is_leaf()) {
      const LeafT& l = leaf(LeafIndex(n.raw()));
      ArenaIndex p = l.parent_index();
      std::size_t i = leaf_slot(node(p), n);
      path.push_back(Idx{n, static_cast<std::uint8_t>(i)});
      n = p;
    } else {
      const NodeT& nn = node(n);
      path.push_back(Idx{n, nn.parent_slot});
      n = *must(nn.parent ? &*nn.parent : nullptr);
    }
  }
  path.push_back(Idx{root_, 0});
  std::reverse(path.begin(), path.end());
  return path;
}

// Moves the first len entries to the next node of that level: slots 0, 1, 5 become 0, 2, 0 if node
// 1 has six children. Entries past len are left as they were. Nothing is written until a next
// sibling is found, so false leaves the path unchanged.
template <BTreeTrait B>
bool BTree<B>::next_sibling_prefix(Path& path, std::size_t len) const {
  if (len < 2) return false;
  const NodeT& p = node(path[len - 2].arena);
  const std::size_t s = path[len - 1].arr;
  if (s + 1 < p.children.size()) {
    path[len - 1] = Idx{p.children[s + 1].index, static_cast<std::uint8_t>(s + 1)};
    return true;
  }
  if (!next_sibling_prefix(path, len - 1)) return false;
  const NodeT& np = node(path[len - 2].arena);
  if (np.children.empty()) [[unlikely]]
    fatal_bounds(0, 0);
  path[len - 1] = Idx{np.children[0].index, 0};
  return true;
}

// The recursion climbs until some ancestor has a next sibling, then takes the first child on the
// way back, once per level climbed, so the result is on the level of n. At the right edge the
// climb ends at the root with nullopt.
template <BTreeTrait B>
std::optional<ArenaIndex> BTree<B>::next_same_level_in_node(ArenaIndex n) const {
  if (n.is_internal()) {
    const NodeT& nn = node(n);
    if (!nn.parent) return std::nullopt;
    const NodeT& p = node(*nn.parent);
    if (nn.parent_slot + 1u < p.children.size()) return p.children[nn.parent_slot + 1u].index;
    std::optional<ArenaIndex> next_parent = next_same_level_in_node(*nn.parent);
    if (!next_parent) return std::nullopt;
    const NodeT& np = node(*next_parent);
    if (np.children.empty()) return std::nullopt;
    return np.children.front().index;
  }
  const LeafT& l = leaf(LeafIndex(n.raw()));
  ArenaIndex pi = l.parent_index();
  const NodeT& p = node(pi);
  std::size_t i = leaf_slot(p, n);
  if (i + 1 < p.children.size()) return p.children[i + 1].index;
  std::optional<ArenaIndex> next_parent = next_same_level_in_node(pi);
  if (!next_parent) return std::nullopt;
  const NodeT& np = node(*next_parent);
  if (np.children.empty()) [[unlikely]]
    fatal(kAbsentValue);
  return np.children.front().index;
}

// The mirror of the search above: slots are tried downwards, and a node reached through an
// ancestor's sibling gives its last child.
template <BTreeTrait B>
std::optional<ArenaIndex> BTree<B>::prev_same_level_in_node(ArenaIndex n) const {
  if (n.is_internal()) {
    const NodeT& nn = node(n);
    if (!nn.parent) return std::nullopt;
    const NodeT& p = node(*nn.parent);
    if (nn.parent_slot > 0) {
      if (nn.parent_slot >= p.children.size()) [[unlikely]]
        fatal(kUnreachable);
      return p.children[nn.parent_slot - 1u].index;
    }
    std::optional<ArenaIndex> prev_parent = prev_same_level_in_node(*nn.parent);
    if (!prev_parent) return std::nullopt;
    const NodeT& pp = node(*prev_parent);
    if (pp.children.empty()) return std::nullopt;
    return pp.children.back().index;
  }
  const LeafT& l = leaf(LeafIndex(n.raw()));
  ArenaIndex pi = l.parent_index();
  const NodeT& p = node(pi);
  std::size_t i = leaf_slot(p, n);
  if (i > 0) return p.children[i - 1].index;
  std::optional<ArenaIndex> prev_parent = prev_same_level_in_node(pi);
  if (!prev_parent) return std::nullopt;
  const NodeT& pp = node(*prev_parent);
  if (pp.children.empty()) [[unlikely]]
    fatal(kAbsentValue);
  return pp.children.back().index;
}

template <BTreeTrait B>
std::optional<Cursor> BTree<B>::next_elem(LeafIndex l) const {
  std::optional<ArenaIndex> n = next_same_level_in_node(l.arena());
  if (!n) return std::nullopt;
  return Cursor{LeafIndex::from(*n), 0};
}

// The cursor stands at the start of the previous element, not at its end.
template <BTreeTrait B>
std::optional<Cursor> BTree<B>::prev_elem(LeafIndex l) const {
  std::optional<ArenaIndex> n = prev_same_level_in_node(l.arena());
  if (!n) return std::nullopt;
  return Cursor{LeafIndex::from(*n), 0};
}

// The offset equals the element's length, one past its last position, so it can serve as an
// insertion place but names no content.
template <BTreeTrait B>
std::optional<Cursor> BTree<B>::end_cursor() const {
  std::optional<LeafIndex> l = last_leaf();
  if (!l) return std::nullopt;
  return Cursor{*l, static_cast<std::size_t>(leaf(*l).elem.rle_len())};
}

// Offsets count only within one leaf. The end of one leaf therefore sorts before the start of the
// next, though nothing lies between them.
template <BTreeTrait B>
std::strong_ordering BTree<B>::compare_pos(Cursor a, Cursor b) const {
  if (a.leaf == b.leaf) return a.offset <=> b.offset;
  const LeafT& la = leaf(a.leaf);
  const LeafT& lb = leaf(b.leaf);
  if (la.parent == lb.parent) {
    // Leaves store no slot, so whichever of the two turns up first in the shared parent is the
    // lesser.
    for (const ChildT& c : node(la.parent_index()).children) {
      if (c.index == a.leaf.arena()) return std::strong_ordering::less;
      if (c.index == b.leaf.arena()) return std::strong_ordering::greater;
    }
    fatal(kAbsentValue);
  }
  ArenaIndex na = la.parent_index();
  ArenaIndex nb = lb.parent_index();
  for (;;) {
    const NodeT& a_node = node(na);
    const NodeT& b_node = node(nb);
    // Both sides climb one level per round, so they meet at the common parent only because they
    // started at equal depth. There the stored slots decide.
    if (a_node.parent == b_node.parent) return a_node.parent_slot <=> b_node.parent_slot;
    if (!a_node.parent || !b_node.parent) [[unlikely]]
      fatal(kAbsentValue);
    na = *a_node.parent;
    nb = *b_node.parent;
    (void)na.unwrap_internal();
    (void)nb.unwrap_internal();
  }
}

// Changes cursor in place as well as returning it. On nullopt its offset has already been
// overwritten, so the caller can't go on using it.
template <BTreeTrait B>
std::optional<Cursor> BTree<B>::shift_path_by_one_offset(Cursor& cursor) const {
  const LeafT& l = leaf(cursor.leaf);
  std::size_t o = cursor.offset + 1;
  if (o < static_cast<std::size_t>(l.elem.rle_len())) {
    cursor.offset = o;
    return cursor;
  }
  ArenaIndex pi = l.parent_index();
  const NodeT* p = &node(pi);
  std::size_t j = leaf_slot(*p, cursor.leaf.arena());
  cursor.offset = o;
  std::size_t r = o;
  for (;;) {
    for (; j < p->children.size(); ++j) {
      ArenaIndex ci = p->children[j].index;
      std::size_t len = static_cast<std::size_t>(leaf(LeafIndex::from(ci)).elem.rle_len());
      // Leaving offset 2 of a leaf of length 3 gives r = 3, which is not below 3; r drops to 0 and
      // the next leaf is tried. An element of length 0 is passed over in the same way.
      if (r < len) {
        cursor = Cursor{LeafIndex::from(ci), r};
        return cursor;
      }
      r -= len;
      cursor.offset = r;
    }
    std::optional<ArenaIndex> next = next_same_level_in_node(pi);
    if (!next) return std::nullopt;
    pi = *next;
    p = &node(pi);
    j = 0;
    cursor.offset = 0;
    r = 0;
  }
}

}  // namespace fanleaf
