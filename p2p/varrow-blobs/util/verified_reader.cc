/*
 * Turns a blob's response stream into checked items, one per call. The decoder says which tree
 * item is due, the reader fetches the bytes of that item, and the decoder checks them before they
 * are returned. Progress lives in the decoder and the reader, so a caller passes the same pair
 * until the result is empty.
 */
#include "varrow-blobs/util/verified_reader.h"

namespace varrow_blobs::util {

using bao::TreeItem;
using support::IoKind;

stream::Task<support::Result<std::optional<VerifiedItem>>> next_verified_item(
    bao::ResponseDecoder& decoder, stream::RecvStreamAsyncStreamReader& reader) {
  if (!decoder.need()) co_return std::optional<VerifiedItem>{};
  const TreeItem item = *decoder.need();
  VerifiedItem out{};
  out.node = item.node;
  if (item.kind == TreeItem::Kind::Parent) {
    out.kind = VerifiedItem::Kind::Parent;
    auto pair = co_await reader.read_array<bao::kPairSize>();
    if (!pair) {
      if (support::io_kind(pair.error()) == IoKind::UnexpectedEof) co_return std::unexpected(bao::parent_not_found(item.node));
      co_return std::unexpected(std::move(pair).error());
    }
    auto ok = decoder.feed_parent(*pair);
    if (!ok) co_return std::unexpected(std::move(ok).error());
    out.pair = *pair;
    co_return out;
  }
  out.kind = VerifiedItem::Kind::Leaf;
  out.offset = item.offset;
  // A leaf of length 0 reads nothing, yet is still fed below so that the decoder gets to check it.
  if (item.len > 0) {
    auto data = co_await reader.read_bytes_exact(static_cast<std::size_t>(item.len));
    if (!data) {
      if (support::io_kind(data.error()) == IoKind::UnexpectedEof) {
        co_return std::unexpected(bao::leaf_not_found(item.start_chunk()));
      }
      co_return std::unexpected(std::move(data).error());
    }
    out.data = std::move(*data);
  }
  auto ok = decoder.feed_leaf(out.data.span());
  if (!ok) co_return std::unexpected(std::move(ok).error());
  co_return out;
}

}  // namespace varrow_blobs::util
