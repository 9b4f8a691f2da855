// Read-only walks of a fanleaf tree: every element (`iter`), the path-carrying
// walk between two leaves (`Iter`), the elements between two cursors with the
// boundary offsets marked (`iter_range`), and a walk that skips subtrees by
// their summaries (`iter_with_filter`). Each step does bounded work; the tree
// must not change while a walk lives.
//
// Also the repair of underflow along a root-to-leaf path, used after a drain.
//
// Reached through fanleaf/btree.h, which includes it after the tree itself.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>


namespace fanleaf {

// Adapts an object with `std::optional<Item> next()` to a range-for loop.
template <class Derived, class Item>
class Walk {
 public:
  struct Sentinel {};
  class Iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    explicit Iterator(Derived* w) : w_(w) { advance(); }
    const Item& operator*() const { return *cur_; }
    const Item* operator->() const { return &*cur_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const Iterator& it, Sentinel) { return !it.cur_; }

   private:
    void advance() {
      cur_.reset();
      if (std::optional<Item> n = w_->next()) cur_.emplace(std::move(*n));
    }
    Derived* w_;
    std::optional<Item> cur_;
  };
  Iterator begin() { return Iterator(static_cast<Derived*>(this)); }
  Sentinel end() { return {}; }
};

template <BTreeTrait B>
class ElemIter : public Walk<ElemIter<B>, std::reference_wrapper<const typename B::Elem>> {
 public:
  using Elem = typename B::Elem;
  using NodeT = typename BTree<B>::NodeT;

  explicit ElemIter(const BTree<B>& tree) : tree_(&tree) {
    const NodeT* n = must(tree.get_internal(tree.root()));
    if (n->children.empty()) return;
    path_.push_back(Idx{tree.root(), 0});
    while (path_.back().arena.is_internal()) {
      const NodeT& cur = *must(tree.get_internal(path_.back().arena));
      if (cur.children.empty()) [[unlikely]]
        fatal_bounds(0, 0);
      path_.push_back(Idx{cur.children[0].index, 0});
    }
    path_.pop_back();
    node_ = must(tree.get_internal(path_.back().arena));
    pos_ = 0;
  }

  std::optional<std::reference_wrapper<const Elem>> next() {
    if (path_.empty()) return std::nullopt;
    while (pos_ >= node_->children.size()) {
      if (!tree_->next_sibling(path_)) {
        path_.clear();
        return std::nullopt;
      }
      node_ = must(tree_->get_internal(path_.back().arena));
      pos_ = 0;
    }
    const Child<typename B::Cache>& c = node_->children[pos_++];
    return std::cref(tree_->get_elem(LeafIndex::from(c.index)));
  }

 private:
  const BTree<B>* tree_;
  Path path_;
  const NodeT* node_ = nullptr;
  std::size_t pos_ = 0;
};

template <class Elem>
struct PathElem {
  Path path;
  const Elem& elem;
};

// Yields the leaves from the start path's leaf to the end path's leaf, both
// included, or to the end of the tree when the end leaf is never met.
template <BTreeTrait B>
class Iter : public Walk<Iter<B>, PathElem<typename B::Elem>> {
 public:
  using Elem = typename B::Elem;

  Iter(const BTree<B>& tree, Path start, Path end) : tree_(&tree), end_path_(end), path_(start) {}

  std::optional<PathElem<Elem>> next() {
    if (done_) return std::nullopt;
    if (!end_path_.empty()) {
      if (path_.empty()) [[unlikely]]
        fatal(kAbsentValue);
      if (end_path_.back() == path_.back()) done_ = true;
    } else if (path_.empty()) [[unlikely]] {
      done_ = true;
      fatal(kAbsentValue);
    }
    Path current = path_;
    Idx last = path_.back();
    if (!tree_->next_sibling(path_)) done_ = true;
    const Elem& e = tree_->get_elem(LeafIndex::from(last.arena));
    return PathElem<Elem>{std::move(current), e};
  }

 private:
  const BTree<B>* tree_;
  Path end_path_;
  Path path_;
  bool done_ = false;
};

// An element of `iter_range`: slice it from `start` (0 when absent) to `end`
// (its length when absent).
template <class Elem>
struct ElemSlice {
  const Elem& elem;
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
};

template <BTreeTrait B>
class RangeIter : public Walk<RangeIter<B>, ElemSlice<typename B::Elem>> {
 public:
  using Elem = typename B::Elem;

  RangeIter(const BTree<B>& tree, Bound start, Bound end) {
    std::optional<Cursor> s;
    switch (start.kind) {
      case Bound::Kind::Included:
        s = start.cursor;
        break;
      case Bound::Kind::Excluded:
        fatal(kUnreachable);
      case Bound::Kind::Unbounded:
        if (std::optional<LeafIndex> f = tree.first_leaf()) s = Cursor{*f, 0};
        break;
    }
    std::optional<Cursor> e;
    inclusive_ = end.kind != Bound::Kind::Excluded;
    if (end.kind == Bound::Kind::Unbounded) {
      e = tree.end_cursor();
    } else {
      e = end.cursor;
    }
    // An unbounded end of an empty tree has no position: the walk is empty.
    if (!s || !e) return;
    start_ = *s;
    end_ = *e;
    iter_.emplace(tree, tree.get_path(start_.leaf.arena()), tree.get_path(end_.leaf.arena()));
  }

  std::optional<ElemSlice<Elem>> next() {
    if (!iter_) return std::nullopt;
    for (;;) {
      std::optional<PathElem<Elem>> item = iter_->next();
      if (!item) return std::nullopt;
      if (item->path.empty()) [[unlikely]]
        fatal(kAbsentValue);
      LeafIndex l = LeafIndex::from(item->path.back().arena);
      if (l == end_.leaf && end_.offset == 0 && !inclusive_) continue;
      ElemSlice<Elem> slice{item->elem, std::nullopt, std::nullopt};
      if (l == start_.leaf) slice.start = start_.offset;
      if (l == end_.leaf) slice.end = end_.offset;
      return slice;
    }
  }

 private:
  std::optional<Iter<B>> iter_;
  Cursor start_;
  Cursor end_;
  bool inclusive_ = true;
};

template <class V, class Elem>
struct FilteredElem {
  V value;
  const Elem& elem;
};

template <BTreeTrait B, class V, class Filter>
class FilterIter : public Walk<FilterIter<B, V, Filter>, FilteredElem<V, typename B::Elem>> {
 public:
  using Elem = typename B::Elem;

  FilterIter(const BTree<B>& tree, Filter filter) : tree_(&tree), filter_(std::move(filter)) {
    queue_.emplace_back(tree.root(), V{});
  }

  std::optional<FilteredElem<V, Elem>> next() {
    while (!queue_.empty()) {
      auto [index, value] = std::move(queue_.front());
      queue_.pop_front();
      if (index.is_leaf()) return FilteredElem<V, Elem>{std::move(value), tree_->get_elem(LeafIndex(index.raw()))};
      for (const Child<typename B::Cache>& c : must(tree_->get_internal(index))->children) {
        auto [enter, ignored] = filter_(c.cache);
        (void)ignored;
        if (enter) queue_.emplace_back(c.index, value);
      }
    }
    return std::nullopt;
  }

 private:
  const BTree<B>* tree_;
  Filter filter_;
  std::deque<std::pair<ArenaIndex, V>> queue_;
};

template <BTreeTrait B>
ElemIter<B> BTree<B>::iter() const {
  return ElemIter<B>(*this);
}

template <BTreeTrait B>
RangeIter<B> BTree<B>::iter_range(Bound start, Bound end) const {
  return RangeIter<B>(*this, start, end);
}

template <BTreeTrait B>
template <class V, class Filter>
FilterIter<B, V, std::decay_t<Filter>> BTree<B>::iter_with_filter(Filter&& filter) const {
  return FilterIter<B, V, std::decay_t<Filter>>(*this, std::forward<Filter>(filter));
}

namespace iter {

// Repeated top-down passes over the internal nodes strictly between the root
// and `leaf`, repairing those that lack, until a pass repairs nothing new.
template <BTreeTrait B>
void handle_lack_on_path_to_leaf(BTree<B>& tree, ArenaIndex leaf) {
  Path path = tree.get_path(leaf);
  if (path.size() < 3) return;
  std::size_t last = 0;
  for (;;) {
    std::size_t count = 0;
    for (std::size_t i = 1; i + 1 < path.size(); ++i) {
      const auto& n = *must(tree.get_internal(path[i].arena));
      if (n.children.size() < BTree<B>::kLackBelow && tree.handle_lack_single_layer(path[i].arena)) ++count;
    }
    if (count == 0 || count == last) return;
    last = count;
    path = tree.get_path(leaf);
    if (path.size() < 3) return;
  }
}

}  // namespace iter
}  // namespace fanleaf
