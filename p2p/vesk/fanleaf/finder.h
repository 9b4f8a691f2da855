// Finders: the objects that steer a query down the tree. At every internal node
// a finder picks a child from the children's summaries; at the leaf it places
// the target inside the element. A finder is a small value that carries its
// own state (a remaining distance, an accumulated measure) through the descent:
//
//   using QueryArg;
//   static F start(const QueryArg&);
//   ChildChoice choose_child(const QueryArg&, std::span<const Child<Cache>>);
//   ElemLocation locate_in_elem(const QueryArg&, const Elem&);
//
// `LengthFinder` is the tree's own finder for instances whose summary is one
// unsigned length (the instance provides `static std::size_t cache_len(const
// Cache&)`).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "fanleaf/fatal.h"
#include "fanleaf/index.h"
#include "fanleaf/trait.h"

namespace fanleaf {

struct ChildChoice {
  std::size_t slot = 0;
  bool found = true;
};

struct ElemLocation {
  std::size_t offset = 0;
  bool inside = false;
};

struct QueryResult {
  Cursor cursor;
  bool found = false;

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

template <class F, class B>
concept Finder = BTreeTrait<B> && requires(F& f, const typename F::QueryArg& arg,
                                           std::span<const Child<typename B::Cache>> children,
                                           const typename B::Elem& elem) {
  { F::start(arg) } -> std::same_as<F>;
  { f.choose_child(arg, children) } -> std::same_as<ChildChoice>;
  { f.locate_in_elem(arg, elem) } -> std::same_as<ElemLocation>;
};

template <class B>
concept HasLengthCache = BTreeTrait<B> && requires(const typename B::Cache& c) {
  { B::cache_len(c) } -> std::convertible_to<std::size_t>;
};

template <HasLengthCache B>
struct LengthFinder {
  using QueryArg = std::size_t;

  std::size_t left = 0;
  // The last internal child chosen: the leaf's parent in a tree of more than
  // one level, none in a tree of one level.
  std::optional<RawIndex> parent;
  std::uint8_t slot = 0;

  static LengthFinder start(const QueryArg& target) { return LengthFinder{target, std::nullopt, 0}; }

  ChildChoice choose_child(const QueryArg&, std::span<const Child<typename B::Cache>> children) {
    const std::size_t n = children.size();
    if (n == 0) [[unlikely]]
      fatal_bounds(0, 0);
    // The children wholly before the target form a prefix (lengths are not
    // negative). Whole groups of four are passed with one test each, so a
    // descent runs a fraction of a node's children and one mispredicted exit
    // per level; the group the target falls in is counted without a branch
    // per child. The last child is never passed: a target beyond it measures
    // from its start.
    const Child<typename B::Cache>* c = children.data();
    std::size_t i = 0;
    std::size_t passed = 0;
    while (i + 4 < n) {
      const std::size_t group = len(c[i]) + len(c[i + 1]) + len(c[i + 2]) + len(c[i + 3]);
      if (passed + group > left) break;
      passed += group;
      i += 4;
    }
    const std::size_t stop = std::min(i + 3, n - 1);
    std::size_t sum = passed;
    for (std::size_t j = i; j < stop; ++j) {
      sum += len(c[j]);
      const bool before = sum <= left;
      i += before;
      passed = before ? sum : passed;
    }
    left -= passed;
    const bool found = left < static_cast<std::size_t>(B::cache_len(children[i].cache));
    if (children[i].is_internal()) {
      parent = children[i].index.raw();
    } else {
      slot = static_cast<std::uint8_t>(i);
    }
    return ChildChoice{i, found};
  }

  static std::size_t len(const Child<typename B::Cache>& c) { return static_cast<std::size_t>(B::cache_len(c.cache)); }

  ElemLocation locate_in_elem(const QueryArg&, const typename B::Elem& elem) const {
    return ElemLocation{left, left < static_cast<std::size_t>(elem.rle_len())};
  }
};

// What `visit_previous_caches` shows its callback.
template <class B>
struct ChildCache {
  const typename B::Cache& cache;
};
template <class B>
struct ElemAndOffset {
  const typename B::Elem& elem;
  std::size_t offset;
};
template <class B>
using PrecedingItem = std::variant<ChildCache<B>, ElemAndOffset<B>>;

}  // namespace fanleaf
