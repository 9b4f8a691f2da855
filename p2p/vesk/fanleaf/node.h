// The nodes of a fanleaf B-tree. An internal `Node` holds up to 12 children
// inline (all leaves or all internal nodes) with the summary of each; a
// `LeafNode` holds exactly one element. Leaves do not record their slot in the
// parent: finding it means scanning the parent's children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fanleaf/array_vec.h"
#include "fanleaf/index.h"
#include "fanleaf/trait.h"

namespace fanleaf {

// Most children a node's vector holds. An operation that brings a node to 12
// splits it before it returns, so between operations a node holds at most 11.
inline constexpr std::size_t kMaxChildren = 12;
// A node lacks (and is refilled after removals) below this many children.
inline constexpr std::size_t kLackBelow = 6;
// Children per node in a bulk build, leaving room before the first split.
inline constexpr std::size_t kBulkFill = 10;
// parent_slot of a node created but not yet placed in a parent.
inline constexpr std::uint8_t kUnplacedSlot = 255;

template <class Cache>
using Children = ArrayVec<Child<Cache>, kMaxChildren>;

template <class Cache>
struct Node {
  Children<Cache> children;
  std::optional<ArenaIndex> parent;
  std::uint8_t parent_slot = kUnplacedSlot;

  bool is_full() const { return children.size() >= kMaxChildren; }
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
