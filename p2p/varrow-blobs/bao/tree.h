// The shape of a blob's verified-streaming tree: BLAKE3's binary tree over
// 1024-byte chunks, cut off at chunk groups of 16 chunks (16 KiB), which are
// its leaves. The left subtree of every parent holds a power of two of
// groups; a blob of at most one group is a single leaf, which is the root.
//
// Nodes are numbered in order: leaf (group) g is 2g, a parent at level L
// whose subtree starts at group a is 2a + 2^L - 1. The outboard stores one
// 64-byte pair per parent, in pre-order. See FORMAT.md beside this file.
//
// Pure values and functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/range_set.h"

namespace varrow_blobs::bao {

inline constexpr std::uint64_t kChunkSize = 1024;
inline constexpr std::uint64_t kGroupChunks = 16;
inline constexpr std::uint64_t kGroupSize = kChunkSize * kGroupChunks;  // 16384
inline constexpr std::size_t kPairSize = 64;

// Ranges of chunk numbers.
using ChunkRanges = support::RangeSet;

struct TreeNode {
  std::uint64_t n = 0;
  bool operator==(const TreeNode&) const = default;
  bool is_leaf() const { return (n & 1) == 0; }
  std::string to_string() const { return fmt::format("TreeNode({})", n); }
};

class BaoTree {
 public:
  explicit BaoTree(std::uint64_t size) : size_(size) {}

  std::uint64_t size() const { return size_; }
  // Chunks that hold data: 0 for the empty blob.
  std::uint64_t chunks() const { return size_ / kChunkSize + (size_ % kChunkSize != 0); }
  // Leaves: at least one, even for the empty blob.
  std::uint64_t groups() const {
    std::uint64_t g = size_ / kGroupSize + (size_ % kGroupSize != 0);
    return g == 0 ? 1 : g;
  }
  std::uint64_t parents() const { return groups() - 1; }
  std::uint64_t outboard_size() const { return parents() * kPairSize; }
  // Byte length of group g's data.
  std::uint64_t group_len(std::uint64_t g) const {
    std::uint64_t start = g * kGroupSize;
    return size_ - start < kGroupSize ? size_ - start : kGroupSize;
  }

  // Pre-order index of the parent whose subtree starts at group `start` and
  // has level `level` (>= 1); the pair lives at 64 times this in the outboard.
  std::uint64_t pre_order_index(std::uint64_t start, unsigned level) const;

  // The ranges as both sides of a transfer send them for this blob: chunks
  // at or past the end become a request for the last chunk, so that a reader
  // who asked beyond the end still gets the size proven by the hashes.
  ChunkRanges truncate(const ChunkRanges& ranges) const;

 private:
  std::uint64_t size_;
};

// ceil(log2(x)) for x >= 1.
unsigned ceil_log2(std::uint64_t x);

// One step of the pre-order walk of a tree restricted to a set of chunks.
struct TreeItem {
  enum class Kind : std::uint8_t { Parent, Leaf };
  Kind kind;
  TreeNode node;
  bool is_root;
  std::uint64_t start_group;  // first group of the subtree (the leaf's group)
  // Parent only: its pair's pre-order index and which children the walk
  // enters next (left before right).
  std::uint64_t pre_order = 0;
  bool left_needed = false;
  bool right_needed = false;
  // Leaf only: where its data lies in the blob.
  std::uint64_t offset = 0;
  std::uint64_t len = 0;

  std::uint64_t start_chunk() const { return start_group * kGroupChunks; }
};

// Walks the parents and leaves whose chunks meet the (already truncated)
// ranges, in pre-order. Holds its own copy of the ranges; no allocation.
class PreOrderWalk {
 public:
  PreOrderWalk(BaoTree tree, ChunkRanges ranges);
  std::optional<TreeItem> next();
  const BaoTree& tree() const { return tree_; }

 private:
  struct Span {
    std::uint64_t start, end;  // groups
  };
  bool wanted(std::uint64_t start_group, std::uint64_t end_group) const;

  BaoTree tree_;
  ChunkRanges ranges_;
  std::array<Span, 66> stack_{};
  std::size_t depth_ = 0;
};

}  // namespace varrow_blobs::bao

template <>
struct fmt::formatter<varrow_blobs::bao::TreeNode> : fmt::formatter<std::string_view> {
  auto format(const varrow_blobs::bao::TreeNode& n, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
