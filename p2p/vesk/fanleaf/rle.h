// The element operations the tree asks of every element type (the run-length
// operation sets): the tree never looks inside an element except through them.
//
//   rle_len()                 length in the units of cursor offsets and of the
//                             length finder
//   _slice(from, to)          a new element holding only [from, to)
//   split(offset)             keeps [0, offset) and returns [offset, len)
//   can_merge(next)           whether `next` may be joined to this one's end
//   merge_right(next)         appends `next` (after can_merge said yes)
//   merge_left(prev)          puts `prev` in front (after prev.can_merge(*this))
//   try_insert(offset, elem)  absorbs `elem` at the offset, or hands it back
//   can_remove()              empty in a way that allows dropping its leaf
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>

#include <fmt/format.h>

namespace fanleaf::rle {

template <class E>
concept HasLength = requires(const E& e) {
  { e.rle_len() } -> std::convertible_to<std::size_t>;
};

template <class E>
concept Sliceable = requires(const E& c, E& e, std::size_t n) {
  { c._slice(n, n) } -> std::same_as<E>;
  { e.split(n) } -> std::same_as<E>;
};

template <class E>
concept Mergeable = requires(const E& c, E& e) {
  { c.can_merge(c) } -> std::convertible_to<bool>;
  e.merge_right(c);
  e.merge_left(c);
};

template <class E>
concept TryInsert = requires(E& e, E&& moved, std::size_t n) {
  { e.try_insert(n, std::move(moved)) } -> std::same_as<std::expected<void, E>>;
};

template <class E>
concept CanRemove = requires(const E& e) {
  { e.can_remove() } -> std::convertible_to<bool>;
};

// Everything the tree needs of an element, including a debug form for the
// fatal texts that name one.
template <class E>
concept Element = std::movable<E> && HasLength<E> && Sliceable<E> && Mergeable<E> && TryInsert<E> &&
                  CanRemove<E> && fmt::is_formattable<E>::value;

}  // namespace fanleaf::rle
