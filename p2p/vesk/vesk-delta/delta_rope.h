// vesk_delta: the delta type of the document engine. A `DeltaRope` describes
// one change of a sequence (a list, a text, the content of a rich text) as a
// run of items read from the start of the old sequence (delta_item.h). The
// items are the leaves of a fanleaf B-tree, one item a leaf, whose summaries
// (`Len`) add up the output and item lengths below each node, so that a
// position in the changed sequence is found in a logarithmic number of steps
// and long deltas are composed in place (compose, in delta_compose.h).
//
// `DeltaRopeBuilder` collects items in a plain array while a delta is written
// from start to end, and makes the rope at the end.
//
// Thread-safety: a rope and a builder are plain values without locks, used by
// one thread at a time. Shared parts of values (text buffers, handlers) are
// only read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fanleaf/btree.h"
#include "fanleaf/finder.h"
#include "vesk-common/debug_text.h"
#include "vesk-delta/array_vec.h"
#include "vesk-delta/debug_form.h"
#include "vesk-delta/delta_item.h"
#include "vesk-delta/delta_trait.h"
#include "vesk-delta/fatal.h"

namespace vesk_delta::delta_rope::rle_tree {

// The summary of a subtree: the sum of the output lengths (`data_len`) and of
// the item lengths (`delta_len`) of the items below.
struct Len {
  std::size_t data_len = 0;
  std::size_t delta_len = 0;

  friend bool operator==(const Len&, const Len&) = default;
};

// A change of a summary, component by component.
struct LenDiff {
  std::ptrdiff_t data_len = 0;
  std::ptrdiff_t delta_len = 0;
};

inline LenDiff len_difference(const Len& now, const Len& before) {
  return {static_cast<std::ptrdiff_t>(now.data_len) - static_cast<std::ptrdiff_t>(before.data_len),
          static_cast<std::ptrdiff_t>(now.delta_len) - static_cast<std::ptrdiff_t>(before.delta_len)};
}

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
struct DeltaTreeTrait {
  using Elem = DeltaItem<V, Attr>;
  using Cache = Len;
  using CacheDiff = LenDiff;
  static constexpr bool use_diff = true;

  static Cache get_elem_cache(const Elem& e) { return Len{e.data_len(), e.rle_len()}; }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const fanleaf::Child<Cache>> children) {
    Len sum;
    for (const auto& ch : children) {
      sum.data_len += ch.cache.data_len;
      sum.delta_len += ch.cache.delta_len;
    }
    LenDiff d = len_difference(sum, c);
    c = sum;
    return d;
  }
  static void add_cache_diff(Cache& c, const CacheDiff& d) {
    c.data_len = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.data_len) + d.data_len);
    c.delta_len = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.delta_len) + d.delta_len);
  }
  static CacheDiff diff_from_cache(const Cache& c) {
    return {static_cast<std::ptrdiff_t>(c.data_len), static_cast<std::ptrdiff_t>(c.delta_len)};
  }
  static void merge_diffs(CacheDiff& a, const CacheDiff& b) {
    a.data_len += b.data_len;
    a.delta_len += b.delta_len;
  }
  static CacheDiff cache_difference(const Cache& now, const Cache& before) { return len_difference(now, before); }
  // What the length finder descends by: positions of the new sequence.
  static std::size_t cache_len(const Cache& c) { return c.data_len; }
};

// Turns a position of the new sequence into a cursor: at each node the first
// child whose output exceeds what is left of the position, else the last
// child. A position on an item boundary lands at offset 0 of the next item
// with output; items without output are passed over.
template <class V, class Attr>
using LengthFinder = fanleaf::LengthFinder<DeltaTreeTrait<V, Attr>>;

}  // namespace vesk_delta::delta_rope::rle_tree

namespace vesk_delta {

template <class V>
inline constexpr bool kIsListChunk = false;
template <class T>
inline constexpr bool kIsListChunk<array_vec::ArrayVec<T>> = true;

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
class DeltaRopeBuilder;

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
class DeltaRope {
 public:
  using Item = DeltaItem<V, Attr>;
  using Trait = delta_rope::rle_tree::DeltaTreeTrait<V, Attr>;
  using Tree = fanleaf::BTree<Trait>;
  using Finder = delta_rope::rle_tree::LengthFinder<V, Attr>;

  DeltaRope() = default;

  // A rope of the given list values, in order, as inserts of chunks of eight
  // (the last may be smaller).
  template <std::ranges::input_range R>
    requires kIsListChunk<V>
  static DeltaRope from_many(R&& values) {
    DeltaRope rope;
    auto items = V::template from_many<Attr>(values);
    while (std::optional<Item> item = items.next()) rope.tree_.push(std::move(*item));
    return rope;
  }

  // --- appends -------------------------------------------------------------------

  void push_retain(std::size_t len, Attr attr) {
    if (len == 0) return;
    if (std::optional<fanleaf::LeafIndex> last = tree_.last_leaf()) {
      Item& e = tree_.get_elem_mut(*last);
      if (typename Item::RetainT* r = e.as_retain(); r != nullptr && r->attr == attr) {
        r->len += len;
        grown(*last, len, len);
        return;
      }
    }
    tree_.push(Item::retain(len, std::move(attr)));
  }

  void push_insert(V value, Attr attr) {
    const std::size_t vl = static_cast<std::size_t>(value.rle_len());
    if (vl == 0) return;
    if (std::optional<fanleaf::LeafIndex> last = tree_.last_leaf()) {
      Item& e = tree_.get_elem_mut(*last);
      if (typename Item::ReplaceT* r = e.as_replace();
          r != nullptr && r->attr == attr && r->value.can_merge(value)) {
        r->value.merge_right(value);
        grown(*last, vl, vl);
        return;
      }
    }
    tree_.push(Item::replace(std::move(value), std::move(attr), 0));
  }

  void push_delete(std::size_t len) {
    if (len == 0) return;
    if (std::optional<fanleaf::LeafIndex> last = tree_.last_leaf()) {
      if (typename Item::ReplaceT* r = tree_.get_elem_mut(*last).as_replace()) {
        r->delete_ += len;
        grown(*last, 0, len);
        return;
      }
    }
    tree_.push(Item::deletion(len));
  }

  // A whole item: a Retain by `push_retain`; a Replace merges only into a last
  // Replace with equal attributes whose value takes its value (a plain delete
  // included, unlike `push_delete`).
  void push(Item item) {
    if (typename Item::RetainT* r = item.as_retain()) {
      push_retain(r->len, std::move(r->attr));
      return;
    }
    typename Item::ReplaceT& r = *item.as_replace();
    const std::size_t vl = static_cast<std::size_t>(r.value.rle_len());
    if (vl == 0 && r.delete_ == 0) return;
    if (std::optional<fanleaf::LeafIndex> last = tree_.last_leaf()) {
      if (typename Item::ReplaceT* l = tree_.get_elem_mut(*last).as_replace();
          l != nullptr && l->attr == r.attr && l->value.can_merge(r.value)) {
        l->value.merge_right(r.value);
        l->delete_ += r.delete_;
        grown(*last, vl, vl + r.delete_);
        return;
      }
    }
    tree_.push(std::move(item));
  }

  // Drops the trailing retains that change nothing.
  void chop() {
    while (std::optional<fanleaf::LeafIndex> last = tree_.last_leaf()) {
      const typename Item::RetainT* r = tree_.get_elem(*last).as_retain();
      if (r == nullptr || !r->attr.is_empty()) return;
      (void)tree_.remove_leaf(*last);
    }
  }

  // --- composition (delta_compose.h) -------------------------------------------

  // Afterwards this rope has the effect of itself followed by `later`, whose
  // positions refer to the sequence as this rope leaves it.
  void compose(const DeltaRope& later);
  // One Replace(value, attr, del) of a later delta acting at `pos`; `pos` moves
  // past the inserted value.
  void _compose_replace(const V& value, const Attr& attr, std::size_t del, std::size_t& pos);
  // Deletes `len` elements of the output at `pos`.
  void delete_(std::size_t pos, std::size_t len);
  void insert_value(std::size_t pos, V value);

  // --- reading -------------------------------------------------------------------

  // No items at all; a rope of plain deletes is not empty.
  bool is_empty() const { return tree_.is_empty(); }
  // The length of the part of the new sequence that the delta covers.
  std::size_t len() const { return tree_.root_cache().data_len; }
  const delta_rope::rle_tree::Len& cache() const { return tree_.root_cache(); }
  auto iter() const { return tree_.iter(); }
  std::vector<Item> items() const {
    std::vector<Item> out;
    for (const Item& e : tree_.iter()) out.push_back(e);
    return out;
  }
  const Tree& tree() const { return tree_; }

  std::string debug_text(bool pretty) const {
    std::vector<std::string> entries;
    for (const Item& e : tree_.iter()) entries.push_back(e.debug_text(pretty));
    return detail::debug_list(entries, pretty);
  }

 private:
  // After the last leaf's item grew by these output and item lengths.
  void grown(fanleaf::LeafIndex leaf, std::size_t data, std::size_t delta) {
    tree_.recursive_update_cache(
        leaf.arena(), true,
        delta_rope::rle_tree::LenDiff{static_cast<std::ptrdiff_t>(data), static_cast<std::ptrdiff_t>(delta)});
  }

  std::optional<fanleaf::Cursor> find(std::size_t pos) const {
    auto [result, finder] = tree_.template query_with_finder_return<Finder>(pos);
    (void)finder;
    if (!result) return std::nullopt;
    return result->cursor;
  }
  fanleaf::Cursor must_find(std::size_t pos) const {
    std::optional<fanleaf::Cursor> c = find(pos);
    if (!c) [[unlikely]]
      detail::fatal_missing_cursor(pos);
    return *c;
  }

  void pad_to(std::size_t pos) {
    if (len() < pos) push_retain(pos - len(), Attr{});
  }
  void replace_at(const V& value, const Attr& attr, std::size_t del, std::size_t& pos);
  void replace_on_single_leaf(fanleaf::Cursor from, fanleaf::Cursor to, const V& value, const Attr& attr,
                              std::size_t del);
  std::size_t replace_batch_leaves(fanleaf::Cursor from, fanleaf::Cursor to, std::size_t del);
  void insert_item_at(std::size_t pos, Item item);
  void update_attr_in_range(std::size_t from, std::size_t to, const Attr& attr);

  friend class DeltaRopeBuilder<V, Attr>;

  Tree tree_;
};

// Items are collected in order in a plain array and merged with the last one
// where the rules allow; `build` makes the rope. Each step consumes the
// builder and returns it.
template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
class DeltaRopeBuilder {
 public:
  using Item = DeltaItem<V, Attr>;

  DeltaRopeBuilder() = default;

  DeltaRopeBuilder insert(V value, Attr attr) && {
    if (value.rle_len() == 0) return std::move(*this);
    if (!items_.empty()) {
      if (typename Item::ReplaceT* r = items_.back().as_replace();
          r != nullptr && r->attr == attr && r->value.can_merge(value)) {
        r->value.merge_right(value);
        return std::move(*this);
      }
    }
    items_.push_back(Item::replace(std::move(value), std::move(attr), 0));
    return std::move(*this);
  }

  // List values in order, eight at a time.
  template <std::ranges::input_range R>
    requires kIsListChunk<V>
  DeltaRopeBuilder insert_many(R&& values, Attr attr) && {
    DeltaRopeBuilder self = std::move(*this);
    V chunk;
    for (auto&& v : values) {
      if (chunk.size() == array_vec::kChunkCapacity) {
        self = std::move(self).insert(std::move(chunk), attr);
        chunk = V{};
      }
      chunk.push(v);
    }
    return std::move(self).insert(std::move(chunk), std::move(attr));
  }

  DeltaRopeBuilder retain(std::size_t len, Attr attr) && {
    if (len == 0) return std::move(*this);
    if (!items_.empty()) {
      if (typename Item::RetainT* r = items_.back().as_retain(); r != nullptr && r->attr == attr) {
        r->len += len;
        return std::move(*this);
      }
    }
    items_.push_back(Item::retain(len, std::move(attr)));
    return std::move(*this);
  }

  DeltaRopeBuilder delete_(std::size_t len) && {
    if (len == 0) return std::move(*this);
    if (!items_.empty()) {
      if (typename Item::ReplaceT* r = items_.back().as_replace()) {
        r->delete_ += len;
        return std::move(*this);
      }
    }
    items_.push_back(Item::deletion(len));
    return std::move(*this);
  }

  DeltaRope<V, Attr> build() && {
    DeltaRope<V, Attr> rope;
    for (Item& item : items_) rope.tree_.push(std::move(item));
    items_.clear();
    return rope;
  }

 private:
  std::vector<Item> items_;
};

}  // namespace vesk_delta

template <>
struct fmt::formatter<vesk_delta::delta_rope::rle_tree::Len> : vesk_common::AlternateSpec {
  template <class Ctx>
  auto format(const vesk_delta::delta_rope::rle_tree::Len& c, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          vesk_common::DebugStruct("Len", alternate)
                              .field("data_len", fmt::to_string(c.data_len))
                              .field("delta_len", fmt::to_string(c.delta_len))
                              .finish());
  }
};

template <class V, class Attr>
struct fmt::formatter<vesk_delta::DeltaRope<V, Attr>> : vesk_common::AlternateSpec {
  template <class Ctx>
  auto format(const vesk_delta::DeltaRope<V, Attr>& rope, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", rope.debug_text(alternate));
  }
};

#include "vesk-delta/delta_compose.h"
