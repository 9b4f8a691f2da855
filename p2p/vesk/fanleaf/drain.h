// Drain: removes a contiguous range of elements and hands them out one by one,
// in sequence order. Elements the range covers in part are cut first, so each
// handed-out element is exactly a covered part. Handing out only takes a leaf
// out of its arena; the tree's shape and summaries are mended once, when the
// drain is released (destroyed or `release()`d), also when the caller stopped
// taking elements early.
//
// A drain holds its tree exclusively from creation to release: nothing else may
// touch the tree meanwhile. Every `LeafIndex` of a handed-out element is dead.
//
// Reached through fanleaf/btree.h, which includes it after the tree itself.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace fanleaf {

template <BTreeTrait B>
class Drain {
 public:
  using Elem = typename B::Elem;

  // Only the presence and the cursors of the query results are used; `start`
  // must not lie after `end`.
  Drain(BTree<B>& tree, std::optional<QueryResult> start, std::optional<QueryResult> end) : tree_(&tree) {
    if (!start || !end) {
      done_ = true;
      return;
    }
    std::optional<Cursor> e = tree.split_leaf_if_needed(end->cursor).at;
    std::optional<Cursor> s = tree.split_leaf_if_needed(start->cursor).at;
    if (!s) {
      done_ = true;
      return;
    }
    Ends ends;
    ends.start_path = tree.get_path(s->leaf.arena());
    if (e) {
      ends.end_path = tree.get_path(e->leaf.arena());
    } else {
      std::optional<LeafIndex> last = tree.last_leaf();
      ends.end_path = tree.get_path(must(last ? &*last : nullptr)->arena());
    }
    if (s->offset == 0) {
      ends.start_prev = tree.prev_same_level_in_node(s->leaf.arena());
    } else {
      ends.start_prev = s->leaf.arena();
    }
    // After the cut the end position starts e's leaf, which is therefore the
    // first leaf after the range (also when its element is empty).
    if (e) ends.end_next = e->leaf.arena();
    path_ = ends.start_path;
    end_ = e;
    ends_ = std::move(ends);
  }

  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  Drain(Drain&& o) noexcept
      : tree_(std::exchange(o.tree_, nullptr)), path_(o.path_), end_(o.end_), ends_(std::move(o.ends_)), done_(o.done_) {
    o.ends_.reset();
  }
  Drain& operator=(Drain&&) = delete;
  ~Drain() { release(); }

  // The next removed element, or none when the range is used up.
  std::optional<Elem> next() {
    if (done_ || tree_ == nullptr) return std::nullopt;
    if (path_.empty()) [[unlikely]]
      fatal(kAbsentValue);
    if (end_ && LeafIndex::from(path_.back().arena) == end_->leaf) return std::nullopt;
    Idx last = path_.back();
    if (!tree_->next_sibling(path_)) done_ = true;
    std::optional<typename BTree<B>::LeafT> removed = tree_->leaf_nodes_.remove(last.arena.unwrap_leaf());
    return std::optional<Elem>(std::move(must(removed ? &*removed : nullptr)->elem));
  }

  // Removes what was not handed out and mends the tree. Runs once.
  void release();

 private:
  struct Ends {
    Path start_path;
    Path end_path;
    std::optional<ArenaIndex> start_prev;
    std::optional<ArenaIndex> end_next;
  };

  BTree<B>* tree_;
  Path path_;
  std::optional<Cursor> end_;
  std::optional<Ends> ends_;
  bool done_ = false;
};

template <BTreeTrait B>
void Drain<B>::release() {
  if (tree_ == nullptr || !ends_) return;
  while (next()) {
  }
  Ends ends = std::move(*ends_);
  ends_.reset();
  BTree<B>& t = *tree_;
  const Path& sp = ends.start_path;
  const Path& ep = ends.end_path;
  if (sp.size() < 2) [[unlikely]]
    fatal_bounds(sp.size(), 1);
  if (ep.size() + 1 < sp.size()) [[unlikely]]
    fatal_bounds(ep.size(), sp.size() - 1);
  std::size_t d = sp.size() - 2;
  t.filter_deleted_children(sp[d].arena);
  t.filter_deleted_children(ep[d].arena);

  std::vector<ArenaIndex> purge_list;
  ArenaIndex s = sp[d].arena;
  ArenaIndex e = ep[d].arena;
  while (s != e) {
    // The start-side node stays unless it is empty; the end-side node goes
    // only when it is empty.
    std::size_t from = sp[d].arr + (t.node(s).children.empty() ? 0 : 1);
    std::size_t to = ep[d].arr + (t.node(e).children.empty() ? 1 : 0);
    --d;
    ArenaIndex sp_up = sp[d].arena;
    ArenaIndex ep_up = ep[d].arena;
    if (sp_up == ep_up) {
      auto& p = t.node(sp_up);
      if (to > p.children.size()) [[unlikely]]
        fatal_bounds(p.children.size(), to);
      if (from > to) [[unlikely]]
        fatal_bounds(to, from);
      for (std::size_t i = from; i < to; ++i) purge_list.push_back(p.children[i].index);
      delete_range(p.children, from, to);
      t.update_children_parent_slot_from(sp_up, from);
    } else {
      auto& sn = t.node(sp_up);
      if (from > sn.children.size()) [[unlikely]]
        fatal_bounds(sn.children.size(), from);
      if (from < sn.children.size()) {
        for (std::size_t i = from; i < sn.children.size(); ++i) purge_list.push_back(sn.children[i].index);
        delete_range(sn.children, RangeFrom{from});
      }
      auto& en = t.node(ep_up);
      if (to > en.children.size()) [[unlikely]]
        fatal_bounds(en.children.size(), to);
      if (to > 0) {
        for (std::size_t i = 0; i < to; ++i) purge_list.push_back(en.children[i].index);
        delete_range(en.children, RangeTo{to});
      }
      t.update_children_parent_slot_from(ep_up, 0);
    }
    s = sp_up;
    e = ep_up;
  }

  while (d > 0) {
    ArenaIndex c = sp[d].arena;
    ArenaIndex p = sp[d - 1].arena;
    (void)p.unwrap_internal();
    const auto& cn = t.node(c);
    auto& pn = t.node(p);
    if (!cn.children.empty()) break;
    const std::size_t i = sp[d].arr;
    if (i >= pn.children.size()) [[unlikely]]
      fatal_bounds(pn.children.size(), i);
    if (pn.children[i].index != c) [[unlikely]]
      fatal_not_equal(pn.children[i].index.hash_key(), c.hash_key());
    pn.children.remove(i);
    purge_list.push_back(c);
    t.update_children_parent_slot_from(p, i);
    --d;
  }

  for (ArenaIndex i : purge_list) t.purge(i);

  const std::optional<ArenaIndex>& prev = ends.start_prev;
  const std::optional<ArenaIndex>& next_leaf = ends.end_next;
  if (next_leaf) t.recursive_update_cache(*next_leaf, prev && *prev == *next_leaf, std::nullopt);
  if (!prev) {
    t.recompute_root_cache();
    t.try_reduce_levels();
    return;
  }
  if (next_leaf && *prev == *next_leaf) {
    t.recursive_update_cache(*prev, true, std::nullopt);
  } else {
    t.recursive_update_cache(*prev, false, std::nullopt);
    if (next_leaf) t.recursive_update_cache(*next_leaf, false, std::nullopt);
  }
  iter::handle_lack_on_path_to_leaf(t, *prev);
  if (std::optional<ArenaIndex> n = t.next_same_level_in_node(*prev)) iter::handle_lack_on_path_to_leaf(t, *n);
  t.try_reduce_levels();
}

template <BTreeTrait B>
Drain<B> BTree<B>::drain(std::optional<QueryResult> start, std::optional<QueryResult> end) {
  return Drain<B>(*this, start, end);
}

}  // namespace fanleaf
