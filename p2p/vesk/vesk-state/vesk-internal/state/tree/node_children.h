// The ordered children of one tree parent (`NodeChildren`): a sorted array
// of (position, node) pairs while it holds at most 16, then for good a
// fanleaf B-tree (`ChildTree`) with a map from node to its leaf, so that a
// large sibling list inserts, removes and ranks in logarithmic time.
// Siblings are ordered by `NodePosition`: the fractional position's bytes,
// then the Lamport time and the peer of the op that placed the node.
//
// Two siblings with equal positions and an out-of-order load are broken
// invariants that stop the program. A plain value of one tree state.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fanleaf/btree.h"
#include "vesk-common/id.h"
#include "vesk-fractional-index/fractional_index.h"

namespace vesk_internal {

using vesk_common::IdLp;
using vesk_common::TreeID;
using vesk_fractional_index::FractionalIndex;

struct NodePosition {
  FractionalIndex position;
  IdLp idlp;

  friend std::strong_ordering operator<=>(const NodePosition& a, const NodePosition& b) {
    if (auto c = a.position <=> b.position; c != 0) return c;
    if (auto c = a.idlp.lamport <=> b.idlp.lamport; c != 0) return c;
    return a.idlp.peer <=> b.idlp.peer;
  }
  friend bool operator==(const NodePosition& a, const NodePosition& b) { return (a <=> b) == 0; }
};

namespace child_tree {

struct Elem {
  NodePosition pos;
  TreeID id;

  std::size_t rle_len() const { return 1; }
  Elem _slice(std::size_t, std::size_t) const { return *this; }
  Elem split(std::size_t) { return *this; }
  bool can_merge(const Elem&) const { return false; }
  void merge_right(const Elem&) {}
  void merge_left(const Elem&) {}
  std::expected<void, Elem> try_insert(std::size_t, Elem&& e) {
    return std::unexpected(std::move(e));
  }
  bool can_remove() const { return false; }
};

}  // namespace child_tree
}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::child_tree::Elem> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::child_tree::Elem& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Elem {{ pos: {}, id: {} }}", e.pos.position, e.id);
  }
};

namespace vesk_internal {
namespace child_tree {

struct Cache {
  std::optional<std::pair<NodePosition, NodePosition>> range;
  std::size_t len = 0;
  friend bool operator==(const Cache&, const Cache&) = default;
};
struct NoDiff {};

struct ChildTreeTrait {
  using Elem = child_tree::Elem;
  using Cache = child_tree::Cache;
  using CacheDiff = NoDiff;
  static constexpr bool use_diff = false;

  static Cache get_elem_cache(const Elem& e) { return {std::pair{e.pos, e.pos}, 1}; }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const fanleaf::Child<Cache>> children) {
    Cache n;
    for (const auto& ch : children) {
      if (ch.cache.len == 0) continue;
      if (!n.range) {
        n.range = ch.cache.range;
      } else {
        n.range->second = ch.cache.range->second;
      }
      n.len += ch.cache.len;
    }
    c = std::move(n);
    return {};
  }
  static void add_cache_diff(Cache&, const CacheDiff&) {}
  static CacheDiff diff_from_cache(const Cache&) { return {}; }
  static void merge_diffs(CacheDiff&, const CacheDiff&) {}
  static CacheDiff cache_difference(const Cache&, const Cache&) { return {}; }
  static std::size_t cache_len(const Cache& c) { return c.len; }
};

}  // namespace child_tree

class ChildTree {
 public:
  void insert_child(NodePosition pos, TreeID id);
  void push_child_in_order(NodePosition pos, TreeID id);
  bool remove(TreeID id);
  std::optional<std::size_t> id_to_index(TreeID id) const;
  const child_tree::Elem* at(std::size_t index) const;
  std::size_t len() const { return tree_.root_cache().len; }
  void for_each(const std::function<void(const NodePosition&, TreeID)>& f) const;

 private:
  fanleaf::BTree<child_tree::ChildTreeTrait> tree_;
  std::unordered_map<TreeID, fanleaf::LeafIndex> leaves_;
};

class NodeChildren {
 public:
  static constexpr std::size_t kMaxVec = 16;

  std::size_t len() const;
  bool is_btree() const { return btree_ != nullptr; }
  void insert(NodePosition pos, TreeID id);
  // Appends a child whose position sorts after every present one.
  void push_in_order(NodePosition pos, TreeID id);
  void remove(TreeID id);
  std::optional<std::size_t> index_of(TreeID id) const;
  // The child at a sibling index.
  std::optional<std::pair<NodePosition, TreeID>> at(std::size_t index) const;
  void for_each(const std::function<void(const NodePosition&, TreeID)>& f) const;
  std::vector<TreeID> ids() const;

 private:
  void upgrade();
  std::vector<std::pair<NodePosition, TreeID>> vec_;
  std::unique_ptr<ChildTree> btree_;
};

}  // namespace vesk_internal
