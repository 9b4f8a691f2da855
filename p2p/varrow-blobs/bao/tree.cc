/*
 * Computes where nodes sit in the tree and walks it. pre_order_index gives a parent's place by
 * arithmetic alone, and PreOrderWalk uses it while it goes down through the subtrees that meet the
 * requested chunks.
 */
#include "varrow-blobs/bao/tree.h"

#include <bit>

namespace varrow_blobs::bao {

// For 5, countl_zero(4) is 61, giving 3. The guard matters for 0, where x - 1 would wrap and give
// 64.
unsigned ceil_log2(std::uint64_t x) { return x <= 1 ? 0 : 64 - static_cast<unsigned>(std::countl_zero(x - 1)); }

std::uint64_t BaoTree::pre_order_index(std::uint64_t start, unsigned level) const {
  // Before a node in pre-order come the complete left subtrees hanging off
  // its path from the root (they cover groups [0, start), one per set bit of
  // start, each with 2^k - 1 parents) and its real ancestors: those whose
  // right half holds any group.
  const std::uint64_t g = groups();
  std::uint64_t index = start - static_cast<std::uint64_t>(std::popcount(start));
  const unsigned root_level = ceil_log2(g);
  for (unsigned m = level + 1; m <= root_level; ++m) {
    std::uint64_t ancestor_start = (start >> m) << m;
    // With six groups, the parent of [4,6) starts from 4 - 1 = 3. At m = 2 the right half would
    // begin at group 6, which does not exist, so only the root counts: index 4.
    if (ancestor_start + (std::uint64_t{1} << (m - 1)) < g) ++index;
  }
  return index;
}

ChunkRanges BaoTree::truncate(const ChunkRanges& ranges) const {
  const std::uint64_t end = chunks() == 0 ? 1 : chunks();
  ChunkRanges out = ranges & ChunkRanges::range(0, end);
  // `end` is at least 1, so end - 1 cannot wrap for the empty blob.
  if (ranges.any_from(end)) out |= ChunkRanges::range(end - 1, end);
  return out;
}

PreOrderWalk::PreOrderWalk(BaoTree tree, ChunkRanges ranges) : tree_(tree), ranges_(std::move(ranges)) {
  if (wanted(0, tree_.groups())) stack_[depth_++] = {0, tree_.groups()};
}

bool PreOrderWalk::wanted(std::uint64_t start_group, std::uint64_t end_group) const {
  return ranges_.intersects(start_group * kGroupChunks, end_group * kGroupChunks);
}

std::optional<TreeItem> PreOrderWalk::next() {
  if (depth_ == 0) return std::nullopt;
  const Span s = stack_[--depth_];
  const bool is_root = s.start == 0 && s.end == tree_.groups();
  TreeItem item{};
  item.is_root = is_root;
  item.start_group = s.start;
  if (s.end - s.start == 1) {
    item.kind = TreeItem::Kind::Leaf;
    item.node = TreeNode{2 * s.start};
    item.offset = s.start * kGroupSize;
    item.len = tree_.group_len(s.start);
    return item;
  }
  const unsigned level = ceil_log2(s.end - s.start);
  const std::uint64_t mid = s.start + (std::uint64_t{1} << (level - 1));
  item.kind = TreeItem::Kind::Parent;
  item.node = TreeNode{2 * s.start + (std::uint64_t{1} << level) - 1};
  item.pre_order = tree_.pre_order_index(s.start, level);
  item.left_needed = wanted(s.start, mid);
  item.right_needed = wanted(mid, s.end);
  // Right is pushed first so that left is popped first. Each parent adds at most one net entry,
  // and a 64-bit size has at most 2^50 groups, so the fixed stack suffices.
  if (item.right_needed) stack_[depth_++] = {mid, s.end};
  if (item.left_needed) stack_[depth_++] = {s.start, mid};
  return item;
}

}  // namespace varrow_blobs::bao
