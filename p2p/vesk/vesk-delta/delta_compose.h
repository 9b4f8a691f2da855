// Composition of deltas: folding a later delta B into an earlier one A, in
// place on A's rope, reading B once. A position p walks A's output, which is
// B's input; each item of B costs one logarithmic search in A plus the work on
// the items it touches, and a deletion that spans many items of A is one range
// update of the tree.
// Included by vesk-delta/delta_rope.h.
#pragma once

#include <algorithm>

namespace vesk_delta {

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::compose(const DeltaRope& later) {
  if (&later == this) {
    // B is read while A changes: composing a rope with itself reads a copy.
    const DeltaRope copy = later;
    compose(copy);
    return;
  }
  if (is_empty()) {
    *this = later;
    return;
  }
  std::size_t pos = 0;
  bool past_end = false;
  for (const Item& item : later.iter()) {
    if (!past_end && pos >= len()) {
      // B reaches beyond what A covers: the rest of B applies as it is.
      pad_to(pos);
      past_end = true;
    }
    if (past_end) {
      push(item);
      continue;
    }
    if (const typename Item::RetainT* r = item.as_retain()) {
      pad_to(pos + r->len);
      if (!r->attr.is_empty() && r->len > 0) update_attr_in_range(pos, pos + r->len, r->attr);
      pos += r->len;
      continue;
    }
    const typename Item::ReplaceT& r = *item.as_replace();
    replace_at(r.value, r.attr, r.delete_, pos);
  }
}

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::_compose_replace(const V& value, const Attr& attr, std::size_t del, std::size_t& pos) {
  pad_to(pos);
  replace_at(value, attr, del, pos);
}

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::delete_(std::size_t pos, std::size_t len) {
  _compose_replace(V{}, Attr{}, len, pos);
}

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::insert_value(std::size_t pos, V value) {
  // An empty value inserts nothing, and its item would be removable.
  if (value.rle_len() == 0) return;
  pad_to(pos);
  if (pos == len()) {
    tree_.push(Item::replace(std::move(value), Attr{}, 0));
    return;
  }
  (void)tree_.insert_by_path(must_find(pos), Item::replace(std::move(value), Attr{}, 0));
}

// Deletes the output [pos, min(len, pos + del)) and inserts the value at pos
// with whatever part of the deletion runs past A's end. The caller has padded
// A so that pos <= len.
template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::replace_at(const V& value, const Attr& attr, std::size_t del, std::size_t& pos) {
  std::size_t left = del;
  if (del > 0 && pos < len()) {
    const std::size_t end = std::min(len(), pos + del);
    const fanleaf::Cursor from = must_find(pos);
    const fanleaf::Cursor to = must_find(end);
    if (from.leaf == to.leaf) {
      replace_on_single_leaf(from, to, value, attr, del);
      pos += static_cast<std::size_t>(value.rle_len());
      return;
    }
    left = replace_batch_leaves(from, to, del);
  }
  const std::size_t vl = static_cast<std::size_t>(value.rle_len());
  if (vl > 0) {
    insert_item_at(pos, Item::replace(value, attr, left));
  } else if (left > 0) {
    insert_item_at(pos, Item::deletion(left));
  }
  pos += vl;
}

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::replace_on_single_leaf(fanleaf::Cursor from, fanleaf::Cursor to, const V& value,
                                                const Attr& attr, std::size_t del) {
  const std::size_t s = from.offset;
  const std::size_t t = to.offset;
  const bool is_insert = tree_.get_elem(from.leaf).is_replace();
  (void)tree_.update_leaf(from.leaf, [&](Item& e) {
    fanleaf::ElemUpdate<Item> u;
    u.changed = true;
    if (is_insert) {
      // A's inserts in [s, t) cancel as many deletions; the rest of them runs
      // past the end of A's output.
      e.as_replace()->delete_ += del - (t - s);
      auto parts = e.update_with_split(s, t, [&](Item& piece) { piece = Item::replace(value, attr, 0); });
      u.first = std::move(parts.first);
      u.second = std::move(parts.second);
    } else {
      auto parts = e.update_with_split(s, t, [&](Item& piece) { piece = Item::replace(value, attr, del); });
      u.first = std::move(parts.first);
      u.second = std::move(parts.second);
    }
    return u;
  });
}

// Turns every item of A in the range into a plain delete of its input (a
// Retain deletes what it kept, an insert cancels), and returns the part of
// `del` the range did not use up.
template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
std::size_t DeltaRope<V, Attr>::replace_batch_leaves(fanleaf::Cursor from, fanleaf::Cursor to, std::size_t del) {
  std::size_t left = del;
  (void)tree_.update(from, to, [&](Item& e) -> std::optional<delta_rope::rle_tree::LenDiff> {
    const delta_rope::rle_tree::Len before = Trait::get_elem_cache(e);
    if (typename Item::RetainT* r = e.as_retain()) {
      if (r->len > left) [[unlikely]]
        detail::fatal_retain_past_delete();
      left -= r->len;
      e = Item::deletion(r->len);
    } else {
      typename Item::ReplaceT& rep = *e.as_replace();
      const std::size_t vl = static_cast<std::size_t>(rep.value.rle_len());
      if (vl > left) [[unlikely]]
        detail::fatal_unreachable();
      left -= vl;
      rep.value = V{};
      rep.attr = Attr{};
    }
    return delta_rope::rle_tree::len_difference(Trait::get_elem_cache(e), before);
  });
  return left;
}

// The finder passes over items without output, so the item lands after the
// plain deletes that lie at pos.
template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::insert_item_at(std::size_t pos, Item item) {
  std::optional<fanleaf::Cursor> at = find(pos);
  if (!at) {
    tree_.push(std::move(item));
    return;
  }
  (void)tree_.insert_by_path(*at, std::move(item));
}

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
void DeltaRope<V, Attr>::update_attr_in_range(std::size_t from, std::size_t to, const Attr& attr) {
  (void)tree_.update(must_find(from), must_find(to), [&](Item& e) -> std::optional<delta_rope::rle_tree::LenDiff> {
    e.attr().compose(attr);
    return std::nullopt;
  });
}

}  // namespace vesk_delta
