// A change to the part [start, end) of one element of a B-tree: the leaf is
// cut at both ends (as a range update cuts it) and only the middle piece
// is changed, its summary brought up to date along its own path. A range
// update walks the range and gathers the changed nodes in hash maps level
// by level; for the one-piece ranges that most single-character ops touch,
// this is most of their cost.
#pragma once

#include <cstddef>
#include <optional>

#include "fanleaf/btree.h"

namespace vesk_internal {

// `f(Elem&) -> std::optional<CacheDiff>` (none: the summary stays) on the
// piece [start.offset, end_offset) of the element at `start.leaf`, which
// must hold it (start.offset < end_offset <= its length). The leaves that the cuts
// created, the end's first, as `BTree::update` gives them.
template <class B, class F>
fanleaf::SplittedLeaves update_within_leaf(fanleaf::BTree<B>& tree, fanleaf::Cursor start,
                                           std::size_t end_offset, F&& f) {
  fanleaf::SplittedLeaves made;
  const fanleaf::LeafSplitPlace end = tree.split_leaf_if_needed(fanleaf::Cursor{start.leaf, end_offset});
  if (end.created) made.push_back(*end.created);
  // The cut at the end keeps the left part in the leaf, so the start is
  // still where it was.
  const fanleaf::LeafSplitPlace from = tree.split_leaf_if_needed(start);
  if (from.created) made.push_back(*from.created);
  const fanleaf::LeafIndex piece = from.at->leaf;
  // A summary that is not additive under cuts (a count of pieces) is made
  // right again for the leaf's parent, which holds the cut pieces, from its
  // children, and the difference goes on up from there.
  if (f(tree.get_elem_mut(piece))) tree.recursive_update_cache(piece.arena(), true, std::nullopt);
  return made;
}

}  // namespace vesk_internal
