// Queries: one finder-steered descent from the root, two of them for a range,
// and the walk over everything before a cursor.
// Included by fanleaf/btree.h; not a public header of its own.
#pragma once

namespace fanleaf {

// Looks up places by letting a finder choose a child at each level and then an offset in the leaf.
// The finder is returned with the result, so whatever it gathered on the way down stays available.
// An insertion runs the same descent with recording on, and range runs it once for each end. The
// walk before a cursor goes the other way about: it starts from a known leaf and reports what
// precedes it.
template <BTreeTrait B>
template <class F>
  requires Finder<F, B>
std::pair<std::optional<QueryResult>, F> BTree<B>::query_with_finder_return(const typename F::QueryArg& arg) const {
  return descend<F, false>(arg, nullptr);
}

template <BTreeTrait B>
template <class F, bool kRecord>
std::pair<std::optional<QueryResult>, F> BTree<B>::descend(const typename F::QueryArg& arg, Descent* way) const {
  F finder = F::start(arg);
  const NodeT* n = &node(root_);
  // The only case without a result; insert turns it into a push.
  if (n->children.empty()) return {std::nullopt, std::move(finder)};
  bool found = true;
  for (std::size_t depth = 0;; ++depth) {
    ChildChoice choice = finder.choose_child(arg, n->children.span());
    // One miss clears the flag for good, but the descent goes on, so the caller still gets a
    // cursor in a leaf.
    if (!choice.found) found = false;
    const ChildT& c = n->children[choice.slot];
    if constexpr (kRecord) {
      if (depth >= kMaxPathDepth) [[unlikely]]
        fatal(kCapacityExceeded);
      // Only an insertion records, and it holds the tree for change.
      way->node[depth] = const_cast<NodeT*>(n);
      way->slot[depth] = static_cast<std::uint8_t>(choice.slot);
      way->depth = depth + 1;
    }
    if (c.is_internal()) {
      n = &node_live(c.index);
      continue;
    }
    LeafIndex li(c.index.raw());
    ElemLocation loc = finder.locate_in_elem(arg, leaf_live(li).elem);
    return {QueryResult{Cursor{li, loc.offset}, found && loc.inside}, std::move(finder)};
  }
}

// The ends are looked up independently and nothing here compares them, so they come back in the
// order given.
template <BTreeTrait B>
std::optional<std::pair<QueryResult, QueryResult>> BTree<B>::range(std::size_t start, std::size_t end) const
  requires HasLengthCache<B>
{
  if (node(root_).children.empty()) return std::nullopt;
  auto s = query_with_finder_return<LengthFinder<B>>(start).first;
  auto e = query_with_finder_return<LengthFinder<B>>(end).first;
  return std::pair{*must(s ? &*s : nullptr), *must(e ? &*e : nullptr)};
}

// For path slots 0, 2, 1 the callback gets root children 0 and 1, then child 0 of the node
// entered, and last the cursor's element with its offset.
template <BTreeTrait B>
template <class F>
void BTree<B>::visit_previous_caches(Cursor cursor, F&& callback) const {
  Path path = get_path(cursor.leaf.arena());
  if (path.empty()) [[unlikely]]
    fatal(kAbsentValue);
  const NodeT* n = &node(path[0].arena);
  std::size_t k = 1;
  std::size_t i = 0;
  while (k < path.size()) {
    if (i == path[k].arr) {
      if (k + 1 >= path.size()) break;
      n = &node(path[k].arena);
      ++k;
      i = 0;
    } else {
      callback(PrecedingItem<B>(ChildCache<B>{n->children[i].cache}));
      ++i;
    }
  }
  callback(PrecedingItem<B>(ElemAndOffset<B>{leaf(cursor.leaf).elem, cursor.offset}));
}

}  // namespace fanleaf
