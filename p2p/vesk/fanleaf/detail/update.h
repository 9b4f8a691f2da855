// Changing elements in place: one leaf, a cursor range, many leaf ranges, and
// a filtered walk; with the batched summary update they share.
// Included by fanleaf/btree.h.
#pragma once

namespace fanleaf {

// Drops the returned parts that can be removed and places the rest directly after the leaf. The
// bool tells whether `l` still lives; the returned leaves are the ones that now hold the parts.
template <BTreeTrait B>
template <class F>
std::pair<bool, SplittedLeaves> BTree<B>::update_leaf(LeafIndex l, F&& f) {
  LeafT& lf = leaf(l);
  ArenaIndex pi = lf.parent_index();
  ElemUpdate<Elem> u = f(lf.elem);
  std::optional<Elem>& first = u.first;
  std::optional<Elem>& second = u.second;

  // Packs the surviving parts to the front, so that below `second` is set only together with
  // `first`. A removable `first` beside a live `second` ends as that `second` alone in `first`.
  if (first && first->can_remove()) {
    first = std::move(second);
    second.reset();
  }
  if (first && first->can_remove()) first.reset();
  if (second) {
    if (second->can_remove()) {
      second.reset();
    } else if (!first) {
      first = std::move(second);
      second.reset();
    }
  }
  // An emptied element takes over the first part, which keeps `l` valid for its holders. `removed`
  // can therefore be true only when no part is left to place.
  if (lf.elem.can_remove() && first) {
    lf.elem = std::move(*first);
    first = std::move(second);
    second.reset();
  }
  const bool removed = lf.elem.can_remove();
  if (u.changed) recursive_update_cache(l.arena(), true, std::nullopt);

  if (removed) {
    (void)leaf_nodes_.remove(l.raw());
    NodeT& p = node(pi);
    const std::size_t m = p.children.size();
    p.children.remove(leaf_slot(p, l.arena()));
    // `m` was taken before the removal, so this asks whether the `m - 1` children left are fewer
    // than `kLackBelow`, without an unsigned subtraction.
    if (m < kLackBelow + 1) repair_upwards(pi);
    return {false, SplittedLeaves{}};
  }
  if (!first) return {true, SplittedLeaves{}};

  // A single part may be merged into the next leaf, but only one under the same parent. That
  // existing leaf is then reported, and no leaf is created.
  if (!second) {
    NodeT& p = node(pi);
    const std::size_t i = leaf_slot(p, l.arena());
    if (i + 1 < p.children.size()) {
      LeafIndex next = LeafIndex::from(p.children[i + 1].index);
      LeafT& nl = leaf(next);
      if (first->can_merge(nl.elem)) {
        nl.elem.merge_left(*first);
        first.reset();
        recursive_update_cache(next.arena(), true, std::nullopt);
        SplittedLeaves out;
        out.push_back(next);
        return {true, out};
      }
    }
  }

  const std::size_t parts = second ? 2 : 1;
  // Room is made before inserting, because the node must stay below `kMaxChildren` afterwards. The
  // split can put `l` under another node, hence the parent is read again.
  if (node(pi).children.size() + parts >= kMaxChildren) {
    split_at(pi);
    pi = leaf(l).parent_index();
  }
  ArrayVec<ChildT, 2> entries;
  SplittedLeaves out;
  for (std::optional<Elem>* part : {&first, &second}) {
    if (!*part) continue;
    // The summary has to be read before the next statement moves the element away.
    Cache c = B::get_elem_cache(**part);
    RawIndex fresh = leaf_nodes_.emplace(LeafT{std::move(**part), pi.raw()});
    entries.push_back(ChildT{ArenaIndex::leaf(fresh), std::move(c)});
    out.push_back(LeafIndex(fresh));
  }
  NodeT& p = node(pi);
  const std::size_t i = leaf_slot(p, l.arena());
  for (std::size_t k = 0; k < entries.size(); ++k) p.children.insert(i + 1 + k, std::move(entries[k]));
  if (p.children.size() >= kMaxChildren) [[unlikely]]
    fatal(kParentFull);
  recursive_update_cache(pi, true, std::nullopt);
  return {true, out};
}

// Calls `f` on each whole leaf from `start` up to, not including, `end`; without a position after
// the end cut, the walk runs to the last leaf.
template <BTreeTrait B>
template <class F>
SplittedLeaves BTree<B>::update(Cursor start, Cursor end, F&& f) {
  static_assert(B::use_diff, "range updates push summary differences up");
  SplittedLeaves splitted;
  // The end is cut first so that a start cursor in the same leaf stays good. With length 10, start
  // 3 and end 7, cutting at 7 leaves offset 3 in place, while cutting at 3 first would leave
  // offset 7 beyond the shortened leaf.
  LeafSplitPlace end_place = split_leaf_if_needed(end);
  std::optional<LeafIndex> end_leaf;
  if (end_place.at) end_leaf = end_place.at->leaf;
  if (end_place.created) splitted.push_back(*end_place.created);
  LeafSplitPlace start_place = split_leaf_if_needed(start);
  if (start_place.created) splitted.push_back(*start_place.created);
  if (!start_place.at) return splitted;

  Path path = get_path(start_place.at->leaf.arena());
  DirtyMap dirty;
  std::vector<ArenaIndex> removable;
  for (;;) {
    if (path.empty()) [[unlikely]]
      fatal(kAbsentValue);
    LeafIndex li = LeafIndex::from(path.back().arena);
    if (end_leaf && li == *end_leaf) break;
    LeafT& lf = leaf(li);
    std::optional<CacheDiff> d = f(lf.elem);
    // Only noted here: the path still has to step on from this leaf, and the summary update looks
    // the leaf up to find its parent. Removal waits until both are done.
    if (lf.elem.can_remove()) removable.push_back(li.arena());
    if (d) dirty.insert_or_assign(li.arena(), std::move(*d));
    if (!next_sibling(path)) break;
  }
  if (!dirty.empty()) {
    update_dirty_cache_map(std::move(dirty));
  } else {
    recompute_root_cache();
  }
  for (ArenaIndex r : removable) (void)remove_leaf(LeafIndex(r.raw()));
  return splitted;
}

// Carries the differences up one level at a time. All nodes of `level` lie at the same depth, so a
// parent is handled only after each of its dirty children has added its share.
template <BTreeTrait B>
void BTree<B>::update_dirty_cache_map(DirtyMap dirty) {
  std::unordered_set<ArenaIndex, ArenaIndexHash> level;
  level.reserve(dirty.size());
  for (const auto& [k, v] : dirty) level.insert(k);
  while (!level.empty()) {
    std::unordered_set<ArenaIndex, ArenaIndexHash> next;
    for (ArenaIndex n : level) {
      ArenaIndex parent = root_;
      CacheDiff d{};
      if (n.is_internal()) {
        NodeT& nn = node(n);
        // The root has no entry in a parent; its summary is rebuilt after the loop.
        if (!nn.parent) continue;
        parent = *nn.parent;
        auto [np, pp] = get2_internal_mut(n, parent);
        must(np);
        NodeT& p = *must(pp);
        const std::size_t s = nn.parent_slot;
        if (s >= p.children.size()) [[unlikely]]
          fatal_bounds(p.children.size(), s);
        if (auto it = dirty.find(n); it != dirty.end()) {
          d = std::move(it->second);
          dirty.erase(it);
          B::add_cache_diff(p.children[s].cache, d);
        } else {
          d = B::calc_cache_internal(p.children[s].cache, nn.children.span());
        }
      } else {
        const LeafT& lf = leaf(LeafIndex(n.raw()));
        parent = lf.parent_index();
        auto it = dirty.find(n);
        if (it == dirty.end()) [[unlikely]]
          fatal(kAbsentValue);
        d = std::move(it->second);
        dirty.erase(it);
        NodeT& p = node(parent);
        B::add_cache_diff(p.children[leaf_slot(p, n)].cache, d);
      }
      // Siblings collapse into one parent entry. If lengths change by +2 and -1 under one node,
      // that node passes a single +1 further up.
      next.insert(parent);
      if (auto it = dirty.find(parent); it != dirty.end()) {
        B::merge_diffs(it->second, d);
      } else {
        dirty.emplace(parent, std::move(d));
      }
    }
    level = std::move(next);
  }
  recompute_root_cache();
}

template <BTreeTrait B>
template <class Arg, class F>
std::vector<LeafIndex> BTree<B>::update_leaves_with_arg_in_ranges(std::vector<LeafRangeArg<Arg>> ranges, F&& f) {
  static_assert(B::use_diff, "range updates push summary differences up");
  // Brings ranges of one leaf together; being stable, it keeps their callbacks in the caller's
  // order. Groups follow arena slots, not the sequence.
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.leaf < b.leaf; });
  DirtyMap dirty;
  // Cut-off pieces wait until every summary is settled; kept in group order so
  // that the leaves come back in a reproducible order.
  std::vector<std::pair<LeafIndex, std::vector<Elem>>> pending;
  std::vector<std::size_t> points;
  for (std::size_t g = 0; g < ranges.size();) {
    std::size_t g_end = g + 1;
    while (g_end < ranges.size() && ranges[g_end].leaf == ranges[g].leaf) ++g_end;
    const LeafIndex li = ranges[g].leaf;
    LeafT& lf = leaf(li);
    const std::size_t len = static_cast<std::size_t>(lf.elem.rle_len());
    Cache old = B::get_elem_cache(lf.elem);

    points.clear();
    for (std::size_t t = g; t < g_end; ++t) {
      for (std::size_t p : {ranges[t].start, ranges[t].end}) {
        if (p != 0 && p != len) points.push_back(p);
      }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    // For length 10 with ranges 2..5 and 4..10 the bounds are 0, 2, 4, 5, 10. The leaf keeps 0..2,
    // the other three become pieces, and 4..5 gets both callbacks.
    if (!points.empty()) {
      std::vector<std::size_t> bounds;
      bounds.reserve(points.size() + 2);
      bounds.push_back(0);
      bounds.insert(bounds.end(), points.begin(), points.end());
      bounds.push_back(len);
      std::vector<Elem> pieces;
      pieces.reserve(points.size());
      // The tail pieces are sliced off before the leaf's own element is shortened, since they are
      // read from it.
      for (std::size_t j = 1; j + 1 < bounds.size(); ++j) pieces.push_back(lf.elem._slice(bounds[j], bounds[j + 1]));
      lf.elem = lf.elem._slice(0, bounds[1]);
      // A piece takes the callback of every range that covers it wholly; an
      // empty range covers no piece.
      for (std::size_t j = 0; j + 1 < bounds.size(); ++j) {
        Elem& piece = j == 0 ? lf.elem : pieces[j - 1];
        const std::size_t a = bounds[j];
        const std::size_t b = bounds[j + 1];
        for (std::size_t t = g; t < g_end; ++t) {
          if (ranges[t].start < ranges[t].end && ranges[t].start <= a && b <= ranges[t].end) f(piece, ranges[t].arg);
        }
      }
      pending.emplace_back(li, std::move(pieces));
    } else {
      for (std::size_t t = g; t < g_end; ++t) {
        if (ranges[t].start != 0) [[unlikely]]
          fatal_not_equal(ranges[t].start, 0);
        if (ranges[t].end != len) [[unlikely]]
          fatal_not_equal(ranges[t].end, len);
        f(lf.elem, ranges[t].arg);
      }
    }
    // After a cut this difference also takes out the length of the pieces; they count again once
    // inserted below.
    dirty.insert_or_assign(li.arena(), B::cache_difference(B::get_elem_cache(lf.elem), old));
    g = g_end;
  }
  update_dirty_cache_map(std::move(dirty));

  std::vector<LeafIndex> out;
  for (auto& [li, pieces] : pending) {
    // The length is read afresh, as the callback may have changed it. Each piece then goes in at
    // the end of the one before, which keeps their order.
    Cursor at{li, static_cast<std::size_t>(leaf(li).elem.rle_len())};
    for (Elem& piece : pieces) {
      Cursor c = insert_by_path(at, std::move(piece)).first;
      out.push_back(c.leaf);
      at = Cursor{c.leaf, static_cast<std::size_t>(leaf(c.leaf).elem.rle_len())};
    }
  }
  return out;
}

// Nothing recomputes summaries here, so `filter`, which gets each child's summary by mutable
// reference, has to bring it in line with what `f` does below.
template <BTreeTrait B>
template <class Filter, class F>
void BTree<B>::update_cache_and_elem_with_filter(Filter&& filter, F&& f) {
  std::vector<ArenaIndex> stack;
  stack.push_back(root_);
  while (!stack.empty()) {
    ArenaIndex n = stack.back();
    stack.pop_back();
    if (n.is_internal()) {
      // The stack is last in, first out, so siblings are visited from last to first.
      for (ChildT& c : node(n).children) {
        if (filter(c.cache)) stack.push_back(c.index);
      }
    } else {
      f(leaf(LeafIndex(n.raw())).elem);
    }
  }
}

}  // namespace fanleaf
