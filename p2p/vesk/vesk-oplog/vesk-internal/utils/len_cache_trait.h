// `LenCacheTrait`: the summary hooks of a fanleaf B-tree whose summary is
// one unsigned length.
#pragma once

#include <cstddef>
#include <span>

#include "fanleaf/trait.h"

namespace vesk_internal {

// A subtree's summary is the sum of its elements' lengths, and a change to
// it a signed difference, so a change below a node is pushed up by one
// addition. An instance derives from it and adds `Elem` and
// `get_elem_cache` (the element's length).
struct LenCacheTrait {
  using Cache = std::size_t;
  using CacheDiff = std::ptrdiff_t;
  static constexpr bool use_diff = true;

  static CacheDiff calc_cache_internal(Cache& c, std::span<const fanleaf::Child<Cache>> children) {
    std::size_t n = 0;
    for (const auto& ch : children) n += ch.cache;
    const auto d = static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(c);
    c = n;
    return d;
  }
  static void add_cache_diff(Cache& c, const CacheDiff& d) {
    c = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c) + d);
  }
  static CacheDiff diff_from_cache(const Cache& c) { return static_cast<std::ptrdiff_t>(c); }
  static void merge_diffs(CacheDiff& a, const CacheDiff& b) { a += b; }
  static CacheDiff cache_difference(const Cache& n, const Cache& o) {
    return static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(o);
  }
  static std::size_t cache_len(const Cache& c) { return c; }
};

}  // namespace vesk_internal
