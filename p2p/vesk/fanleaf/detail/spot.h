// Edits at a remembered leaf: the element changed in place or a new leaf put
// right after it, with the summaries brought up to date from the leaf's parent
// up, without a descent. Included by fanleaf/btree.h.
#pragma once

namespace fanleaf {

template <BTreeTrait B>
std::optional<LeafSpot> BTree<B>::spot_of(LeafIndex l) const {
  const LeafT* lf = get_leaf(l);
  if (lf == nullptr) return std::nullopt;
  const ArenaIndex pi = lf->parent_index();
  return LeafSpot{l, pi, leaf_slot(node(pi), l.arena())};
}

template <BTreeTrait B>
bool BTree<B>::spot_holds(const LeafSpot& s) const {
  const NodeT* p = get_internal(s.parent);
  return p != nullptr && s.slot < p->children.size() && p->children.data()[s.slot].index == s.leaf.arena();
}

template <BTreeTrait B>
const typename B::Elem* BTree<B>::spot_elem(const LeafSpot& s) const {
  // A leaf its live parent holds is live.
  return spot_holds(s) ? &leaf_live(s.leaf).elem : nullptr;
}

template <BTreeTrait B>
std::optional<LeafSpot> BTree<B>::spot_after(const LeafSpot& s) const {
  const NodeT* p = get_internal(s.parent);
  if (p == nullptr || s.slot + 1 >= p->children.size() || p->children.data()[s.slot].index != s.leaf.arena())
    return std::nullopt;
  return LeafSpot{LeafIndex::from(p->children.data()[s.slot + 1].index), s.parent, s.slot + 1};
}

template <BTreeTrait B>
template <class F>
void BTree<B>::update_spot(const LeafSpot& s, F&& f) {
  NodeT& p = node(s.parent);
  if (s.slot >= p.children.size() || p.children.data()[s.slot].index != s.leaf.arena()) [[unlikely]]
    fatal(kAbsentValue);
  LeafT& lf = leaf_live(s.leaf);
  f(lf.elem);
  if (lf.elem.can_remove()) [[unlikely]]
    fatal(kUnreachable);
  ChildT& entry = p.children.data()[s.slot];
  Cache now = B::get_elem_cache(lf.elem);
  if constexpr (B::use_diff) {
    const CacheDiff d = B::cache_difference(now, entry.cache);
    entry.cache = std::move(now);
    recursive_update_cache_with_diff(s.parent, d);
  } else {
    entry.cache = std::move(now);
    recursive_update_cache(s.parent, false, std::nullopt);
  }
}

template <BTreeTrait B>
LeafSpot BTree<B>::insert_after_spot(const LeafSpot& s, Elem elem) {
  NodeT& p = node(s.parent);
  if (s.slot >= p.children.size() || p.children.data()[s.slot].index != s.leaf.arena()) [[unlikely]]
    fatal(kAbsentValue);
  Cache c = B::get_elem_cache(elem);
  std::optional<CacheDiff> diff;
  if constexpr (B::use_diff) diff = B::diff_from_cache(c);
  const RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(elem), s.parent.raw()});
  p.children.insert(s.slot + 1, ChildT{ArenaIndex::leaf(fresh), std::move(c)});
  // The summaries first, then the split, as an insert at a boundary does.
  if (diff) {
    recursive_update_cache_with_diff(s.parent, *diff);
  } else {
    recursive_update_cache(s.parent, false, std::nullopt);
  }
  if (p.children.size() < kMaxChildren) return LeafSpot{LeafIndex(fresh), s.parent, s.slot + 1};
  split_at(s.parent);
  return *spot_of(LeafIndex(fresh));
}

}  // namespace fanleaf
