/*
 * Builds a blob's outboard and root from data that arrives in pieces, and checks stored data
 * against an outboard. OutboardBuilder turns bytes into group values, either straight from the
 * caller's memory or through a buffer, and push_group merges them on a stack, sending each
 * finished pair to the sink. finish() must come after all the bytes and joins what is left.
 * valid_ranges goes the other way, from the root down, and reports the groups that verify.
 */
#include "varrow-blobs/bao/outboard.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow_blobs::bao {

using support::IoKind;

namespace {

// Groups hashed per call on the direct path (values kept in `batch_`).
constexpr std::size_t kDirectGroups = 1024;

std::array<std::uint8_t, kPairSize> join_pair(const Digest& l, const Digest& r) {
  std::array<std::uint8_t, kPairSize> pair;
  std::memcpy(pair.data(), l.data(), 32);
  std::memcpy(pair.data() + 32, r.data(), 32);
  return pair;
}

}  // namespace

support::Status MemoryPairSink::write_pair(std::uint64_t index, std::span<const std::uint8_t, kPairSize> pair) {
  // Dividing the size, rather than multiplying the index, keeps a huge index from overflowing past
  // the check.
  if (index >= out_.size() / kPairSize) return support::fail("outboard pair index out of range");
  std::memcpy(out_.data() + index * kPairSize, pair.data(), kPairSize);
  return {};
}

OutboardBuilder::OutboardBuilder(std::uint64_t size, PairSink& sink) : tree_(size), sink_(sink) {
  stack_.reserve(66);
}

support::Status OutboardBuilder::update(std::span<const std::uint8_t> data) {
  // fed_ never exceeds the size, so the subtraction cannot wrap. Excess data is refused before any
  // of this call's bytes are used.
  if (data.size() > tree_.size() - fed_) {
    return std::unexpected(support::io_error(IoKind::InvalidData, "more data than the blob's size"));
  }
  // Rounds down, which leaves a short last group to the buffer: 40000 bytes have 2 full groups and
  // a last one of 7232 bytes.
  const std::uint64_t full_groups = tree_.size() / kGroupSize;
  while (!data.empty()) {
    // The buffer must be empty, or groups would be hashed out of order. A blob of one group is
    // kept off this path because its value must be finalised as the root.
    if (buf_.empty() && tree_.groups() > 1 && data.size() >= kGroupSize && next_group_ < full_groups) {
      // Whole groups straight from the caller's bytes, many at a time.
      const std::uint64_t n = std::min<std::uint64_t>({data.size() / kGroupSize, full_groups - next_group_,
                                                       kDirectGroups});
      batch_.resize(n);
      full_group_cvs(data.data(), n, next_group_ * kGroupChunks, batch_.data());
      for (const Digest& cv : batch_) QIV_TRY_VOID(push_group(cv));
      data = data.subspan(n * kGroupSize);
      fed_ += n * kGroupSize;
      continue;
    }
    if (buf_.capacity() == 0) buf_.reserve(static_cast<std::size_t>(std::min(tree_.size(), kGroupSize)));
    const std::uint64_t want = tree_.group_len(next_group_) - buf_.size();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, data.size()));
    buf_.insert(buf_.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
    fed_ += take;
    // A group is hashed as soon as its last byte arrives, so the buffer is empty again at each
    // group boundary.
    if (buf_.size() == tree_.group_len(next_group_)) QIV_TRY_VOID(hash_buffered());
  }
  return {};
}

support::Status OutboardBuilder::hash_buffered() {
  if (tree_.groups() == 1) {
    root_ = support::blake3(buf_);
    buf_.clear();
    return {};
  }
  const Digest cv = group_cv(buf_, next_group_ * kGroupChunks, false);
  buf_.clear();
  return push_group(cv);
}

support::Status OutboardBuilder::push_group(const Digest& cv) {
  // Complete sibling subtrees merge as soon as both exist; only the merge
  // that covers every group is finalised as the root.
  stack_.push_back({cv, next_group_++, 0});
  while (stack_.size() >= 2 && stack_[stack_.size() - 1].level == stack_[stack_.size() - 2].level) {
    const Entry r = stack_.back();
    stack_.pop_back();
    Entry& l = stack_.back();
    const unsigned level = l.level + 1;
    // True here only when the number of groups is a power of two. With 3 groups, the first two
    // merge at level 1, and 2 is not 3, so the root is left to finish().
    const bool is_root = l.start == 0 && (std::uint64_t{1} << level) == tree_.groups();
    const auto pair = join_pair(l.cv, r.cv);
    QIV_TRY_VOID(sink_.write_pair(tree_.pre_order_index(l.start, level), pair));
    l.cv = parent_cv(pair.data(), is_root);
    l.level = level;
  }
  return {};
}

support::Result<Digest> OutboardBuilder::finish() {
  if (fed_ != tree_.size()) {
    return std::unexpected(support::io_error(IoKind::UnexpectedEof, "the blob's data ended early"));
  }
  if (tree_.groups() == 1) {
    // update() never hashes an empty blob, as its loop does not run, so the root is computed here
    // from the empty buffer.
    if (!root_) root_ = support::blake3(buf_);
    return *root_;
  }
  // What is left are complete subtrees of falling size; join them from the
  // right, the last join being the root.
  while (stack_.size() > 1) {
    const Entry r = stack_.back();
    stack_.pop_back();
    Entry& l = stack_.back();
    const unsigned level = l.level + 1;
    const auto pair = join_pair(l.cv, r.cv);
    QIV_TRY_VOID(sink_.write_pair(tree_.pre_order_index(l.start, level), pair));
    // The right entry is already popped, so a single remaining entry means this join covers the
    // whole blob. With 3 groups, the level 1 pair joins the third group at level 2.
    l.cv = parent_cv(pair.data(), stack_.size() == 1);
    l.level = level;
  }
  return stack_.front().cv;
}

Outboard compute_outboard(std::span<const std::uint8_t> data) {
  BaoTree tree(data.size());
  Outboard out;
  out.outboard.resize(static_cast<std::size_t>(tree.outboard_size()));
  MemoryPairSink sink(out.outboard);
  OutboardBuilder builder(data.size(), sink);
  auto fed = builder.update(data);
  auto root = builder.finish();
  // The outboard, the builder and the input share one size, so neither the excess-data check nor
  // the early-end check can fail.
  if (!fed || !root) {
    support::log::print_err("compute_outboard: a sized in-memory build cannot fail\n");
    std::abort();
  }
  out.root = *root;
  return out;
}

// Bad data is not an error: groups that fail are left out of the result. An error comes back only
// for an outboard of the wrong size.
support::Result<ChunkRanges> valid_ranges(const Digest& root, std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> outboard, const ChunkRanges& ranges) {
  const BaoTree tree(data.size());
  if (outboard.size() != tree.outboard_size()) return support::fail("outboard size does not match the data");
  PreOrderWalk walk(tree, tree.truncate(ranges));
  // Expected values of the subtrees still to come, in walk order; a
  // subtree whose parent failed is walked with nothing expected and skipped.
  struct Expect {
    Digest cv;
    bool known;
  };
  std::array<Expect, 66> stack;
  std::size_t depth = 0;
  stack[depth++] = {root, true};
  ChunkRanges out;
  while (auto item = walk.next()) {
    const Expect e = stack[--depth];
    if (item->kind == TreeItem::Kind::Parent) {
      const std::uint8_t* pair = outboard.data() + item->pre_order * kPairSize;
      const bool ok = e.known && parent_cv(pair, item->is_root) == e.cv;
      Digest l, r;
      std::memcpy(l.data(), pair, 32);
      std::memcpy(r.data(), pair + 32, 32);
      // Pushed even when the parent failed, because the walk still visits these children and each
      // visit pops one entry. Right goes first so that left is on top.
      if (item->right_needed) stack[depth++] = {r, ok};
      if (item->left_needed) stack[depth++] = {l, ok};
      continue;
    }
    if (!e.known) continue;
    auto bytes = data.subspan(static_cast<std::size_t>(item->offset), static_cast<std::size_t>(item->len));
    if (group_cv(bytes, item->start_chunk(), item->is_root) == e.cv) {
      // The last group may hold fewer than 16 chunks: in a 20000-byte blob the second group yields
      // chunks 16 to 20, not 32. Whole groups are reported even where `ranges` asked for a part.
      const std::uint64_t end = std::min(item->start_chunk() + kGroupChunks, tree.chunks());
      out |= ChunkRanges::range(item->start_chunk(), end);
    }
  }
  return out;
}

}  // namespace varrow_blobs::bao
