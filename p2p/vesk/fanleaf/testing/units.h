// Test instances of the tree: an element that holds a short list of unit
// values, so that the sequence a tree holds can be compared unit by unit with a
// plain std::vector model, and an invariant checker.
//
// `Units` elements have a group: group 0 never merges; groups 1 and 2 merge
// with a neighbour of the same group up to 8 units; group 2 also absorbs a new
// element of its group anywhere inside (try_insert). An element with no units
// is removable.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fanleaf/btree.h"

namespace fanleaf::testing {

struct Units {
  std::vector<std::uint32_t> v;
  std::uint8_t group = 0;

  static constexpr std::size_t kMaxMerged = 8;

  std::size_t rle_len() const { return v.size(); }
  Units _slice(std::size_t from, std::size_t to) const {
    return Units{std::vector<std::uint32_t>(v.begin() + from, v.begin() + to), group};
  }
  Units split(std::size_t at) {
    Units right{std::vector<std::uint32_t>(v.begin() + at, v.end()), group};
    v.resize(at);
    return right;
  }
  bool can_merge(const Units& next) const {
    return group != 0 && group == next.group && v.size() + next.v.size() <= kMaxMerged;
  }
  void merge_right(const Units& next) { v.insert(v.end(), next.v.begin(), next.v.end()); }
  void merge_left(const Units& prev) { v.insert(v.begin(), prev.v.begin(), prev.v.end()); }
  std::expected<void, Units> try_insert(std::size_t at, Units&& e) {
    if (group != 2 || e.group != 2 || v.size() + e.v.size() > kMaxMerged) return std::unexpected(std::move(e));
    v.insert(v.begin() + at, e.v.begin(), e.v.end());
    return {};
  }
  bool can_remove() const { return v.empty(); }

  friend bool operator==(const Units&, const Units&) = default;
};

}  // namespace fanleaf::testing

template <>
struct fmt::formatter<fanleaf::testing::Units> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const fanleaf::testing::Units& u, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Units {{ v: [{}], group: {} }}", fmt::join(u.v, ", "), u.group);
  }
};
namespace fanleaf::testing {

// A summary with two additive components, so that a misplaced difference
// shows in at least one of them.
struct LenSum {
  std::int64_t len = 0;
  std::int64_t sum = 0;
  friend bool operator==(const LenSum&, const LenSum&) = default;
};

inline LenSum units_cache(const Units& e) {
  LenSum c{static_cast<std::int64_t>(e.v.size()), 0};
  for (std::uint32_t x : e.v) c.sum += x;
  return c;
}

// Summaries admit differences. The wide instance keeps the default node
// capacity of the engine's instances; the narrow one (12 children) gives small
// hand-made trees several levels, so that shapes can be stated child by child
// and the random runs reach deep trees.
struct WideDiffTrait {
  using Elem = Units;
  using Cache = LenSum;
  using CacheDiff = LenSum;
  static constexpr bool use_diff = true;

  static Cache get_elem_cache(const Elem& e) { return units_cache(e); }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const Child<Cache>> children) {
    Cache n;
    for (const auto& ch : children) {
      n.len += ch.cache.len;
      n.sum += ch.cache.sum;
    }
    CacheDiff d{n.len - c.len, n.sum - c.sum};
    c = n;
    return d;
  }
  static void add_cache_diff(Cache& c, const CacheDiff& d) {
    c.len += d.len;
    c.sum += d.sum;
  }
  static CacheDiff diff_from_cache(const Cache& c) { return c; }
  static void merge_diffs(CacheDiff& a, const CacheDiff& b) { add_cache_diff(a, b); }
  static CacheDiff cache_difference(const Cache& n, const Cache& o) { return {n.len - o.len, n.sum - o.sum}; }
  static std::size_t cache_len(const Cache& c) { return static_cast<std::size_t>(c.len); }
};
struct DiffTrait : WideDiffTrait {
  static constexpr std::size_t max_children = 12;
};
// The widest default, that of one-number summaries.
struct WidestDiffTrait : WideDiffTrait {
  static constexpr std::size_t max_children = 64;
};

// Summaries that admit no differences: the unit range (first, last) beside the
// length, like a position range. Differences do nothing, so any path that
// leans on them leaves a stale summary for the checker to find. The range is
// held on the heap so that nodes of this instance are not plain bytes: their
// children are moved and destroyed one by one.
struct SpanCache {
  std::int64_t len = 0;
  std::vector<std::int64_t> ends;  // empty, or {first, last}
  friend bool operator==(const SpanCache&, const SpanCache&) = default;
};
struct NoDiff {};

struct WideRangeTrait {
  using Elem = Units;
  using Cache = SpanCache;
  using CacheDiff = NoDiff;
  static constexpr bool use_diff = false;

  static Cache get_elem_cache(const Elem& e) {
    if (e.v.empty()) return {};
    return {static_cast<std::int64_t>(e.v.size()), {e.v.front(), e.v.back()}};
  }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const Child<Cache>> children) {
    Cache n;
    for (const auto& ch : children) {
      if (ch.cache.len == 0) continue;
      if (n.len == 0) n.ends = ch.cache.ends;
      n.ends[1] = ch.cache.ends[1];
      n.len += ch.cache.len;
    }
    c = std::move(n);
    return {};
  }
  static void add_cache_diff(Cache&, const CacheDiff&) {}
  static CacheDiff diff_from_cache(const Cache&) { return {}; }
  static void merge_diffs(CacheDiff&, const CacheDiff&) {}
  static CacheDiff cache_difference(const Cache&, const Cache&) { return {}; }
  static std::size_t cache_len(const Cache& c) { return static_cast<std::size_t>(c.len); }
};
struct RangeTrait : WideRangeTrait {
  static constexpr std::size_t max_children = 12;
};

template <class B>
std::vector<std::uint32_t> flatten(const BTree<B>& t) {
  std::vector<std::uint32_t> out;
  for (const Units& e : t.iter()) out.insert(out.end(), e.v.begin(), e.v.end());
  return out;
}

template <class B>
std::vector<Units> elements(const BTree<B>& t) {
  std::vector<Units> out;
  for (const Units& e : t.iter()) out.push_back(e);
  return out;
}

// Empty when the tree keeps its invariants; otherwise what broke, first fault.
// A node holds one child fewer than its capacity between operations.
template <class B>
std::string check_invariants(const BTree<B>& t, std::size_t max_children = BTree<B>::kMaxChildren - 1) {
  using Cache = typename B::Cache;
  const auto* root = t.get_internal(t.root());
  if (root == nullptr) return "root not live";
  if (root->parent) return "root has a parent";
  std::size_t leaves = 0;
  std::size_t internals = 0;
  std::optional<std::size_t> leaf_depth;
  struct Item {
    ArenaIndex index;
    std::size_t depth;
  };
  std::vector<Item> work{{t.root(), 0}};
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    const auto* n = t.get_internal(it.index);
    if (n == nullptr) return fmt::format("internal node {} not live", it.index);
    ++internals;
    if (n->children.size() > max_children) return fmt::format("node {} holds {} children", it.index, n->children.size());
    if (it.index != t.root() && n->children.empty()) return fmt::format("non-root node {} is empty", it.index);
    Cache sum{};
    B::calc_cache_internal(sum, n->children.span());
    if (it.index == t.root() && !(sum == t.root_cache())) return "root cache differs from its children";
    for (std::size_t i = 0; i < n->children.size(); ++i) {
      const auto& c = n->children[i];
      if (c.is_leaf() != n->children[0].is_leaf()) return fmt::format("node {} mixes kinds", it.index);
      if (c.is_leaf()) {
        const auto* l = t.get_leaf(LeafIndex(c.index.raw()));
        if (l == nullptr) return fmt::format("leaf {} not live", c.index);
        if (l->parent_index() != it.index) return fmt::format("leaf {} names a wrong parent", c.index);
        if (!(B::get_elem_cache(l->elem) == c.cache)) return fmt::format("stale cache of leaf {}", c.index);
        ++leaves;
        if (!leaf_depth) leaf_depth = it.depth + 1;
        if (*leaf_depth != it.depth + 1) return "leaves at different depths";
      } else {
        const auto* cn = t.get_internal(c.index);
        if (cn == nullptr) return fmt::format("child {} not live", c.index);
        if (!cn->parent || *cn->parent != it.index) return fmt::format("node {} names a wrong parent", c.index);
        if (cn->parent_slot != i) return fmt::format("node {} has slot {} at position {}", c.index, cn->parent_slot, i);
        Cache s{};
        B::calc_cache_internal(s, cn->children.span());
        if (!(s == c.cache)) return fmt::format("stale cache of node {}", c.index);
        work.push_back({c.index, it.depth + 1});
      }
    }
  }
  if (leaves != t.leaf_count()) return fmt::format("{} leaves reachable, {} live", leaves, t.leaf_count());
  if (internals != t.internal_count()) return fmt::format("{} nodes reachable, {} live", internals, t.internal_count());
  return "";
}

}  // namespace fanleaf::testing

template <>
struct fmt::formatter<fanleaf::testing::LenSum> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const fanleaf::testing::LenSum& c, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "LenSum {{ len: {}, sum: {} }}", c.len, c.sum);
  }
};
