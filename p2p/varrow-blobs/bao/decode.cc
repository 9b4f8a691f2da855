/*
 * Verifies a stream from the root down. ResponseDecoder keeps a stack of expected values, with the
 * one for the item named by need() on top; a parent that matches is replaced by the values of its
 * needed children, and a leaf that matches is just removed. Callers alternate need() with the feed
 * call of the same kind; a wrong kind or leaf length aborts the process. decode_response drives
 * this loop over a buffer and copies out a piece once it has passed.
 */
#include "varrow-blobs/bao/decode.h"

#include <cstring>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow_blobs::bao {

ResponseDecoder::ResponseDecoder(const Digest& root, std::uint64_t size, const ChunkRanges& ranges)
    : tree_(size), walk_(tree_, tree_.truncate(ranges)) {
  // The stack cannot outgrow its array: a 64-bit size means at most 2^50 groups, and each parent
  // level adds at most one value, so 51 entries are enough.
  expected_[depth_++] = root;
  advance();
}

void ResponseDecoder::advance() { need_ = walk_.next(); }

support::Status ResponseDecoder::feed_parent(std::span<const std::uint8_t, kPairSize> pair) {
  if (!need_ || need_->kind != TreeItem::Kind::Parent) {
    support::log::print_err("ResponseDecoder: a pair was fed where none was due\n");
    std::abort();
  }
  // Copied because reset() and advance() change need_.
  const TreeItem item = *need_;
  const Digest expected = expected_[--depth_];
  if (parent_cv(pair.data(), item.is_root) != expected) {
    // Clearing need_ makes a later feed abort. need() then looks the same as at the end of the
    // blob, so the returned status is what tells them apart.
    need_.reset();
    return std::unexpected(parent_hash_mismatch(item.node));
  }
  // Children are walked left first, so the left one's value goes on top.
  if (item.right_needed) std::memcpy(expected_[depth_++].data(), pair.data() + 32, 32);
  if (item.left_needed) std::memcpy(expected_[depth_++].data(), pair.data(), 32);
  advance();
  return {};
}

support::Status ResponseDecoder::feed_leaf(std::span<const std::uint8_t> data) {
  if (!need_ || need_->kind != TreeItem::Kind::Leaf || data.size() != need_->len) {
    support::log::print_err("ResponseDecoder: group bytes were fed where none were due\n");
    std::abort();
  }
  const TreeItem item = *need_;
  const Digest expected = expected_[--depth_];
  if (group_cv(data, item.start_chunk(), item.is_root) != expected) {
    need_.reset();
    return std::unexpected(leaf_hash_mismatch(item.start_chunk()));
  }
  advance();
  return {};
}

support::Result<DecodedResponse> decode_response(std::span<const std::uint8_t> stream, const Digest& root,
                                                 const ChunkRanges& ranges) {
  using support::IoKind;
  DecodedResponse out;
  if (stream.size() < 8) {
    return std::unexpected(support::io_error(stream.empty() ? IoKind::UnexpectedEof : IoKind::InvalidData, ""));
  }
  // Little-endian: the bytes 00 40 followed by zeros give 0x40 << 8 = 16384.
  for (int i = 0; i < 8; ++i) out.size |= std::uint64_t{stream[i]} << (8 * i);
  std::size_t pos = 8;
  ResponseDecoder decoder(root, out.size, ranges);
  while (const auto& need = decoder.need()) {
    const TreeItem item = *need;
    const std::size_t len = item.kind == TreeItem::Kind::Parent ? kPairSize : static_cast<std::size_t>(item.len);
    const std::size_t left = stream.size() - pos;
    // An empty group (the empty blob) needs no bytes, so it is never missing.
    if (left == 0 && len > 0) {
      return std::unexpected(item.kind == TreeItem::Kind::Parent ? parent_not_found(item.node)
                                                                  : leaf_not_found(item.start_chunk()));
    }
    if (left < len) return std::unexpected(support::io_error(IoKind::InvalidData, ""));
    auto piece = stream.subspan(pos, len);
    if (item.kind == TreeItem::Kind::Parent) {
      QIV_TRY_VOID(decoder.feed_parent(piece.first<kPairSize>()));
      DecodedResponse::Parent p{item.node, {}};
      std::memcpy(p.pair.data(), piece.data(), kPairSize);
      out.parents.push_back(p);
    } else {
      QIV_TRY_VOID(decoder.feed_leaf(piece));
      out.leaves.push_back({item.offset, std::vector<std::uint8_t>(piece.begin(), piece.end())});
    }
    pos += len;
  }
  // For a 20000-byte blob with all ranges this is 8 + 64 + 20000 = 20072, even if more bytes
  // follow in `stream`.
  out.consumed = pos;
  return out;
}

}  // namespace varrow_blobs::bao
