/*
 * Produces the verified stream by walking the tree in the same truncated pre-order that the
 * decoder follows, copying pairs from the outboard and groups from the data. encoded_size makes
 * the same walk and adds up lengths, so the two must change together.
 */
#include "varrow-blobs/bao/encode.h"

namespace varrow_blobs::bao {

std::uint64_t encoded_size(std::uint64_t size, const ChunkRanges& ranges) {
  const BaoTree tree(size);
  PreOrderWalk walk(tree, tree.truncate(ranges));
  // Starts with the size header. All of a 20000-byte blob takes 8 + 64 + 20000 = 20072 bytes: two
  // groups under one parent.
  std::uint64_t total = 8;
  while (auto item = walk.next()) total += item->kind == TreeItem::Kind::Parent ? kPairSize : item->len;
  return total;
}

support::Status encode_ranges_into(std::span<const std::uint8_t> data, std::span<const std::uint8_t> outboard,
                                   const ChunkRanges& ranges, std::vector<std::uint8_t>& out) {
  const BaoTree tree(data.size());
  // Checked before the first push_back, so a failure leaves `out` as it was.
  if (outboard.size() != tree.outboard_size()) return support::fail("outboard size does not match the data");
  std::uint64_t size = data.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  PreOrderWalk walk(tree, tree.truncate(ranges));
  while (auto item = walk.next()) {
    if (item->kind == TreeItem::Kind::Parent) {
      auto pair = outboard.subspan(static_cast<std::size_t>(item->pre_order * kPairSize), kPairSize);
      out.insert(out.end(), pair.begin(), pair.end());
    } else {
      auto bytes = data.subspan(static_cast<std::size_t>(item->offset), static_cast<std::size_t>(item->len));
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  return {};
}

support::Result<std::vector<std::uint8_t>> encode_ranges(std::span<const std::uint8_t> data,
                                                         std::span<const std::uint8_t> outboard,
                                                         const ChunkRanges& ranges) {
  std::vector<std::uint8_t> out;
  const BaoTree tree(data.size());
  // With an outboard of the wrong size nothing is reserved, and the call below returns the error.
  if (outboard.size() == tree.outboard_size()) out.reserve(static_cast<std::size_t>(encoded_size(data.size(), ranges)));
  QIV_TRY_VOID(encode_ranges_into(data, outboard, ranges, out));
  return out;
}

}  // namespace varrow_blobs::bao
