/*
 * Turns each store operation into a command that carries the sending end of a channel, then
 * returns the receiving end or drains it here. Export and observe hand the open stream to the
 * caller, while export_ranges gathers its stream into one buffer. Import runs the other way: it
 * verifies the peer's data first and feeds the items to the store, which answers once through a
 * oneshot. Hashes of empty content and imports of size 0 are settled without a command.
 */
#include "varrow-blobs/provider/store_requests.h"

#include <array>

#include "support/async/oneshot.h"
#include "support/io_error.h"
#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/util/error_category.h"
#include "varrow-blobs/util/verified_reader.h"

namespace varrow_blobs::provider {

namespace proto = api::proto;
using support::IoKind;

namespace {
constexpr std::size_t kObserveCapacity = 32;
constexpr std::size_t kImportCapacity = 32;
}  // namespace

support::Error make(ExportBaoError e, support::Error source) { return api::export_bao(e, std::move(source)); }

support::Error export_bao_ended_early() {
  return support::io_error(IoKind::UnexpectedEof, "export bao stream ended before all requested data was sent");
}

Task<support::Result<proto::Rx<proto::BaoItem>>> export_bao(StoreHandle store, const Hash& hash,
                                                            const protocol::ChunkRanges& ranges) {
  // For the empty hash, three items are queued before anyone can receive, and the results of
  // try_send are ignored, so the capacity must stay at least 3.
  auto [tx, rx] = support::async::channel<proto::BaoItem>(kExportCapacity);
  if (hash == Hash::empty()) {
    // The empty blob is one leaf of no bytes; nothing is stored for it.
    (void)tx.try_send(proto::BaoItem(proto::bao_item::Size{0}));
    (void)tx.try_send(proto::BaoItem(proto::BaoLeaf{0, {}}));
    (void)tx.try_send(proto::BaoItem(proto::bao_item::Done{}));
    co_return std::move(rx);
  }
  // The command takes over the sending end, so this function keeps nothing that would hold the
  // stream open. A successful send means only that the request was handed over; later failures
  // have to arrive through the stream.
  proto::Command cmd(proto::ExportBaoRequest{hash, ranges, std::move(tx)});
  auto sent = co_await store.send(std::move(cmd));
  if (!sent) co_return std::unexpected(make(ExportBaoError::Send, std::move(sent).error()));
  co_return std::move(rx);
}

// Collects the bytes from start up to but not including end, cut off at the blob's end, along with
// the blob's full size. Start must not exceed end, as lengths are computed by subtracting it.
Task<support::Result<HashSeqSource::Ranges>> StoreHashSeqSource::export_ranges(const Hash& hash, std::uint64_t start,
                                                                               std::uint64_t end) {
  Ranges out;
  if (hash == Hash::empty()) {
    out.size = 0;
    co_return out;
  }
  auto [tx, rx] = support::async::channel<proto::ExportRangesItem>(kExportCapacity);
  proto::Command cmd(proto::ExportRangesRequest{hash, support::RangeSet::range(start, end), std::move(tx)});
  auto sent = co_await store_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  std::vector<std::uint8_t> data;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;  // the store is done with the request
    if (auto* s = std::get_if<proto::export_ranges::Size>(&*item)) {
      out.size = s->size;
      continue;
    }
    if (auto* e = std::get_if<proto::export_ranges::Error>(&*item)) co_return std::unexpected(std::move(e->error));
    auto& d = std::get<proto::export_ranges::Data>(*item);
    // Pieces must follow on without gap or overlap: with start 64 and 32 bytes gathered, the next
    // offset has to be 96.
    if (d.offset != start + data.size()) {
      co_return std::unexpected(support::io_error(IoKind::InvalidData, "export ranges data out of order"));
    }
    data.insert(data.end(), d.data.span().begin(), d.data.span().end());
    if (start + data.size() >= end) break;
  }
  if (!out.size) co_return std::unexpected(support::io_error(IoKind::UnexpectedEof, "export ranges stream ended before all requested data was sent"));
  // Clips the window to the blob. For a size of 128, the window 96..160 wants 32 bytes, and
  // 200..264 wants 0, because raising the size to start keeps the subtraction from wrapping.
  const std::uint64_t want = std::min(end, std::max(*out.size, start)) - start;
  if (data.size() < want) {
    co_return std::unexpected(
        support::io_error(IoKind::UnexpectedEof, "export ranges stream ended before all requested data was sent"));
  }
  // Drops bytes beyond the window, since the last piece may run past end.
  data.resize(static_cast<std::size_t>(want));
  out.data = support::SharedBytes(std::move(data));
  co_return out;
}

Task<support::Status> import_bao_reader(StoreHandle store, const Hash& hash, const protocol::ChunkRanges& ranges,
                                        util::stream::RecvStream& recv) {
  std::array<std::uint8_t, 8> header{};
  QIV_CO_TRY_VOID(co_await recv.recv_exact(header));
  std::uint64_t size = 0;
  // Rebuilds the little-endian size from the top byte down: 00 04 and six zero bytes give 1024.
  for (int i = 7; i >= 0; --i) size = (size << 8) | header[static_cast<std::size_t>(i)];
  bao::ResponseDecoder decoder(hash.as_bytes(), size, ranges);
  util::stream::RecvStreamAsyncStreamReader reader(recv);
  if (size == 0) {
    // Nothing to store; the one empty leaf still proves the hash.
    for (;;) {
      QIV_CO_TRY(auto item, co_await util::next_verified_item(decoder, reader));
      if (!item) co_return support::Status{};
    }
  }
  auto [tx, rx] = support::async::channel<proto::BaoContentItem>(kImportCapacity);
  auto [reply_tx, reply_rx] = support::async::oneshot<support::Status>();
  proto::Command cmd(proto::ImportBaoRequest{hash, size, std::move(rx), std::move(reply_tx)});
  QIV_CO_TRY_VOID(co_await store.send(std::move(cmd)));
  // Keeps a read or verification error while the store winds up its side, instead of returning at
  // once.
  std::optional<support::Error> failed;
  for (;;) {
    auto item = co_await util::next_verified_item(decoder, reader);
    if (!item) {
      failed = std::move(item).error();
      break;
    }
    // An empty item means the decoder has yielded everything the ranges call for.
    if (!*item) break;
    auto& v = **item;
    proto::BaoContentItem content = v.kind == util::VerifiedItem::Kind::Parent
                                        ? proto::BaoContentItem(proto::BaoParent{v.node, v.pair})
                                        : proto::BaoContentItem(proto::BaoLeaf{v.offset, std::move(v.data)});
    if (!co_await tx.send(std::move(content))) break;  // the import ended; its reply says why
  }
  {
    auto done = std::move(tx);  // closes the item stream: the import may finish
  }
  // The reply is awaited even after a failure, so the import has ended before this returns. The
  // item stream must be closed first, or both sides could wait on each other.
  auto reply = co_await reply_rx.recv();
  // The local error goes ahead of the reply, because the store saw only a stream that ended and
  // cannot know that the peer's data was bad.
  if (failed) co_return std::unexpected(std::move(*failed));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::move(*reply);
}

// A failed send is returned as it is, without an error kind of its own.
Task<support::Result<proto::Rx<proto::Bitfield>>> observe(StoreHandle store, const Hash& hash) {
  auto [tx, rx] = support::async::channel<proto::Bitfield>(kObserveCapacity);
  proto::Command cmd(proto::ObserveRequest{hash, std::move(tx)});
  QIV_CO_TRY_VOID(co_await store.send(std::move(cmd)));
  co_return std::move(rx);
}

}  // namespace varrow_blobs::provider
