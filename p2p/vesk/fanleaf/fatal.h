// Fatal stops of the B-tree: every inconsistency the tree meets is a broken
// invariant, never an error value, and ends the program with a fixed text on
// standard error. The texts here are the ones callers and tests match on.
#pragma once

#include <cstddef>
#include <string_view>

namespace fanleaf {

inline constexpr std::string_view kUnwrapLeafOnInternal = "unwrap_leaf on internal node";
inline constexpr std::string_view kUnwrapInternalOnLeaf = "unwrap_internal on leaf node";
inline constexpr std::string_view kUnreachable = "internal error: entered unreachable code";
inline constexpr std::string_view kAbsentValue = "unwrap of an absent value";
inline constexpr std::string_view kParentFull = "assertion failed: !parent.is_full()";
inline constexpr std::string_view kCapacityExceeded = "capacity exceeded: push onto a full fixed-capacity vector";

[[noreturn]] void fatal(std::string_view message);
// "index out of bounds: the len is <len> but the index is <index>"
[[noreturn]] void fatal_bounds(std::size_t len, std::size_t index);
// "assertion `left == right` failed\n  left: <left>\n right: <right>"
[[noreturn]] void fatal_not_equal(std::size_t left, std::size_t right);

// Unwraps a lookup result, stopping with the absent-value text when it is null.
template <class T>
[[gnu::always_inline]] inline T* must(T* p) {
  if (p == nullptr) [[unlikely]]
    fatal(kAbsentValue);
  return p;
}

}  // namespace fanleaf
