// The nodes of a fanleaf B-tree. An internal `Node` holds up to its capacity
// of children inline (all leaves or all internal nodes) with the summary of
// each; a `LeafNode` holds exactly one element. Leaves do not record their
// slot in the parent: finding it means scanning the parent's children.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fanleaf/array_vec.h"
#include "fanleaf/index.h"
#include "fanleaf/trait.h"

namespace fanleaf {

// Most children a node's vector holds, unless the instance names its own
// (`static constexpr std::size_t max_children`): as many as fit in about
// 1 KiB of children, at least 32 and at most 64. An operation that brings a
// node to the capacity splits it before it returns, so between operations a
// node holds one fewer. A descent waits on one node per level, and at a
// million elements every level below the top few misses the cache: 64 small
// children keep such a tree at four levels where 32 take five (bench-btree:
// about a tenth off a random insert), while wide summaries stay at 32, so
// that the many small trees of the engine do not weigh several KiB each.
inline constexpr std::size_t kNodeChildBytes = 1024;
inline constexpr std::size_t kMinDefaultChildren = 32;
inline constexpr std::size_t kMaxDefaultChildren = 64;
// parent_slot of a node created but not yet placed in a parent.
inline constexpr std::uint8_t kUnplacedSlot = 255;

template <class B>
consteval std::size_t max_children_of() {
  if constexpr (requires { B::max_children; }) {
    static_assert(B::max_children >= 8 && B::max_children < kUnplacedSlot);
    return B::max_children;
  } else {
    return std::clamp(kNodeChildBytes / sizeof(Child<typename B::Cache>), kMinDefaultChildren,
                      kMaxDefaultChildren);
  }
}

template <class Cache, std::size_t Cap>
using Children = ArrayVec<Child<Cache>, Cap>;

template <class Cache, std::size_t Cap>
struct Node {
  // The links up come first, on the line the arena's lookup reads anyway: a
  // walk up from a leaf (removals, updates) then reads no line of a wide
  // node's children that its own descent did not.
  std::optional<ArenaIndex> parent;
  std::uint8_t parent_slot = kUnplacedSlot;
  Children<Cache, Cap> children;

  bool is_full() const { return children.size() >= Cap; }
  // Whether the children are leaves, judged by the first one.
  bool is_bottom() const { return !children.empty() && children[0].is_leaf(); }
};

template <class Elem>
struct LeafNode {
  Elem elem;
  RawIndex parent;

  ArenaIndex parent_index() const { return ArenaIndex::internal(parent); }
};

}  // namespace fanleaf
