/*
 * Builds a store command for a blob operation, sends it through the client and interprets what
 * comes back. For the streamed answers, a Blobs method packs the request into a callable; the
 * consumer runs it later, which creates a channel, puts the sending end in the command and keeps
 * the receiving end. Items then pass through a rules object, except for observations: a failed
 * check is a protocol violation, a true result marks the last item, and false means more is to
 * come. Import runs the other way: the command carries the receiving end while this side feeds
 * content, then waits for a single reply. Errors keep their origin, with separate wrapping for a
 * broken stream and for a failure the store itself reported.
 */
#include "varrow-blobs/api/blobs.h"

#include <algorithm>
#include <array>
#include <map>

#include "support/log.h"
#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/util/verified_reader.h"

namespace varrow_blobs::api::blobs {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::api::blobs";
using support::io_error;
using support::IoKind;
namespace ap = proto::add_progress;
namespace ep = proto::export_progress;
namespace er = proto::export_ranges;

// For answers that stop before their closing item. Its kind is Other, so is_export_bao_ended_early
// does not match it.
support::Error unexpected_end() {
  return io_error(IoKind::Other, "unexpected end of stream");
}

// Call this before the send, because sending moves the command away.
void trace(const proto::Command& cmd) {
  QIV_TRACE(kTarget, "{}", proto::debug(cmd));
}

}  // namespace

support::Error export_ranges_ended_early() {
  return io_error(IoKind::UnexpectedEof,
                  "export ranges stream ended before all requested data was sent");
}

// Shared by the function that builds the error and the predicate that recognises it. The text has
// to take part in the match because the kind alone is ambiguous: export_ranges_ended_early is
// UnexpectedEof as well.
constexpr std::string_view kBaoEndedEarly =
    "export bao stream ended before all requested data was sent";

support::Error export_bao_ended_early() {
  return io_error(IoKind::UnexpectedEof, std::string(kBaoEndedEarly));
}

bool is_export_bao_ended_early(const support::Error& e) {
  // Walks the causes too, since callers wrap this error; data_to_bytes, for one, puts it inside an
  // ExportBaoError. Code and message must match on the same link.
  for (const auto& link : e.chain()) {
    if (link.code == support::make_error_code(IoKind::UnexpectedEof) &&
        link.message == kBaoEndedEarly)
      return true;
  }
  return false;
}

// Returns a callable that does nothing until it is invoked. It holds its own copy of the client,
// so it does not depend on the Blobs that made it. The coroutine reads its captures through the
// closure, so the Opener must stay alive until the await has finished. Opener is a std::function,
// so whatever `make` captures has to be copyable.
template <class T, class Make>
Opener<T> Blobs::streaming(Make make, std::size_t capacity) const {
  return [client = client_, make = std::move(make),
          capacity]() mutable -> Task<support::Result<proto::Rx<T>>> {
    auto [tx, rx] = support::async::channel<T>(capacity);
    // The sender moves into the command, leaving no copy on this side. That is what lets the
    // receiver see the stream end when the store lets go of its sender.
    proto::Command cmd = make(std::move(tx));
    auto sent = co_await client.send(std::move(cmd));
    if (!sent) co_return std::unexpected(std::move(sent).error());
    co_return std::move(rx);
  };
}

// ---- adding ----

Task<std::optional<AddProgressItem>> AddProgress::next() {
  // The first call sends the request and later calls only receive. Once ended_ is set the receiver
  // is not touched again, which also covers a failed send, where rx_ was never filled.
  if (ended_) co_return std::nullopt;
  if (!started_) {
    started_ = true;
    auto [tx, rx] = support::async::channel<AddProgressItem>(kProgressCapacity);
    auto cmd = make_(std::move(tx));
    trace(cmd);
    // A request that cannot be delivered becomes an ordinary Error item, so a caller looping over
    // items needs no second failure path.
    if (!co_await client_.send(std::move(cmd))) {
      ended_ = true;
      co_return AddProgressItem(
          ap::Error{support::Error(support::make_error_code(IoKind::BrokenPipe), "Send error")
                        .caused_by(support::Error("Receiver closed"))});
    }
    rx_.emplace(std::move(rx));
  }
  auto item = co_await rx_->recv();
  // A stream closed without a terminal item gives plain none here, not an error; temp_tag() is
  // what turns that case into a failure.
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  auto ok = rules_.check(*item);
  if (!ok) {
    ended_ = true;
    co_return AddProgressItem(ap::Error{std::move(ok).error()});
  }
  // True from the check means this item is the last one. It is still handed out, and the next call
  // returns none.
  if (*ok) ended_ = true;
  co_return std::move(*item);
}

Task<support::Result<TempTag>> AddProgress::temp_tag() && {
  // Moves the progress into the coroutine's own frame, so the loop no longer uses the object it
  // was called on. Items other than Done and Error are passed over. Send failures and rule
  // violations also arrive as Error items, so they leave through the same return.
  AddProgress self = std::move(*this);
  while (auto item = co_await self.next()) {
    if (auto* done = std::get_if<ap::Done>(&*item)) co_return std::move(done->tag);
    if (auto* err = std::get_if<ap::Error>(&*item))
      co_return std::unexpected(request_from_io(std::move(err->error)));
  }
  co_return std::unexpected(request_from_io(unexpected_end()));
}

AddProgress Blobs::add_bytes(std::vector<std::uint8_t> data) const {
  return add_bytes_impl(
      ImportBytes{support::SharedBytes(std::move(data)), BlobFormat::Raw, proto::Scope::global()});
}

AddProgress Blobs::add_bytes_impl(ImportBytes req) const {
  // The maker runs on the first next(), so the request fields are kept in the closure until then
  // and copied into the command. Tracing is left to AddProgress::next().
  return AddProgress(client_, [req = std::move(req)](proto::Tx<AddProgressItem> tx) {
    return proto::Command(
        proto::ImportBytesRequest{req.data, req.format, req.scope, std::move(tx)});
  });
}

AddProgress Blobs::add_path_with_opts_impl(ImportPath req) const {
  return AddProgress(client_, [req = std::move(req)](proto::Tx<AddProgressItem> tx) {
    return proto::Command(
        proto::ImportPathRequest{req.path, req.mode, req.format, req.scope, std::move(tx)});
  });
}

// ---- observing ----

Task<std::optional<Bitfield>> ObserveStream::next() {
  auto r = co_await rx_.recv();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

Task<support::Result<Bitfield>> ObserveProgress::first() && {
  // The receiver is local, so returning after one item drops it, and with it the interest in
  // further changes.
  auto rx = co_await open_();
  if (!rx) co_return std::unexpected(std::move(rx).error());
  auto item = co_await rx->recv();
  if (!item) co_return std::unexpected(request_from_io(unexpected_end()));
  co_return std::move(*item);
}

Task<support::Result<ObserveStream>> ObserveProgress::stream() && {
  auto rx = co_await open_();
  if (!rx) co_return std::unexpected(std::move(rx).error());
  co_return ObserveStream(std::move(*rx));
}

ObserveProgress Blobs::observe_with_opts(const Hash& hash) const {
  // The empty blob has no content that could be absent, so it is reported as having all chunks at
  // size 0. The sender inside local_response is gone by the time the receiver is returned, so the
  // observation gives this one bitfield and then ends.
  if (hash == Hash::empty()) {
    // Written out by hand because no Command is built on this path for trace() to print.
    QIV_TRACE(kTarget, "ObserveRequest {{ hash: {} }}", hash.to_hex());
    return ObserveProgress([]() -> Task<support::Result<proto::Rx<Bitfield>>> {
      co_return local_response<Bitfield>({Bitfield(ChunkRanges::all(), 0)});
    });
  }
  return ObserveProgress(streaming<Bitfield>([hash](proto::Tx<Bitfield> tx) {
    proto::Command cmd = proto::ObserveRequest{hash, std::move(tx)};
    trace(cmd);
    return cmd;
  }));
}

// ---- listing ----

Task<std::optional<support::Result<Hash>>> ListStream::next() {
  // Comes before the ended_ test and before any receive, so the empty hash is given even if the
  // listing then fails at once.
  if (!gave_empty_) {
    gave_empty_ = true;
    co_return support::Result<Hash>(Hash::empty());
  }
  if (ended_) co_return std::nullopt;
  auto item = co_await rx_.recv();
  // Closing without the end marker is reported as an error, so that a cut-off listing cannot pass
  // for a complete one. Setting ended_ makes it the last item.
  if (!item) {
    ended_ = true;
    co_return support::Result<Hash>(
        std::unexpected(io_error(IoKind::UnexpectedEof, "blob listing ended before completion")));
  }
  if (auto ok = rules_.check(*item); !ok) {
    ended_ = true;
    co_return support::Result<Hash>(std::unexpected(std::move(ok).error()));
  }
  if (auto* h = std::get_if<Hash>(&*item)) co_return support::Result<Hash>(*h);
  // What is not a hash closes the listing: a store error is passed on as the last item, and the
  // end marker becomes none.
  ended_ = true;
  if (auto* e = std::get_if<support::Error>(&*item))
    co_return support::Result<Hash>(std::unexpected(std::move(*e)));
  co_return std::nullopt;
}

Task<support::Result<ListStream>> BlobsListProgress::stream() && {
  auto rx = co_await open_();
  if (!rx) co_return std::unexpected(std::move(rx).error());
  co_return ListStream(std::move(*rx));
}

BlobsListProgress Blobs::list() const {
  return BlobsListProgress(
      streaming<store::fs::meta::ListBlobsItem>([](proto::Tx<store::fs::meta::ListBlobsItem> tx) {
        return proto::Command(proto::ListRequest{std::move(tx)});
      }));
}

// ---- deleting ----

Task<support::Status> Blobs::delete_with_opts(std::vector<Hash> hashes, bool force) const {
  // The empty hash is taken out first because that blob is answered on this side and is not the
  // store's to delete.
  std::erase(hashes, Hash::empty());
  // The lambda captures by reference and moves `hashes` out. That holds because the call is
  // awaited here, while this frame and its parameters are still alive.
  co_return co_await client_.call_fallible<void>(
      [&](support::async::OneshotSender<support::Status> tx) {
        proto::Command cmd = proto::BlobDeleteRequest{std::move(hashes), force, std::move(tx)};
        trace(cmd);
        return cmd;
      });
}

// ---- export to a file ----

Task<support::Result<std::uint64_t>> ExportProgress::finish() && {
  auto rx = co_await open_();
  if (!rx) co_return std::unexpected(std::move(rx).error());
  // The rules object also remembers the size announced earlier in the stream, which is the value
  // returned at the end. Progress items are only checked and then ignored.
  proto::rules::ExportPathRules rules;
  for (;;) {
    auto item = co_await rx->recv();
    if (!item) co_return std::unexpected(request_from_io(unexpected_end()));
    if (auto ok = rules.check(*item); !ok)
      co_return std::unexpected(request_from_io(std::move(ok).error()));
    // The size is read without a test, so this relies on the check above having refused a Done
    // that no size came before.
    if (std::holds_alternative<ep::Done>(*item)) co_return *rules.size;
    // A failure the store reports goes through inner(), while a closed or disorderly stream goes
    // through request_from_io(). Callers can tell the two apart by this.
    if (auto* e = std::get_if<ep::Error>(&*item))
      co_return std::unexpected(inner(std::move(e->error)));
  }
}

ExportProgress Blobs::export_with_opts(const Hash& hash, proto::ExportMode mode,
                                       std::filesystem::path target) const {
  return ExportProgress(streaming<ExportProgressItem>(
      [hash, mode, target = std::move(target)](proto::Tx<ExportProgressItem> tx) {
        proto::Command cmd = proto::ExportPathRequest{hash, mode, target, std::move(tx)};
        trace(cmd);
        return cmd;
      }));
}

// ---- Bao export ----

Task<std::optional<BaoItem>> BaoStream::next() {
  if (ended_) co_return std::nullopt;
  // Opening waits for the first read. A failed open becomes an Error item with the request error
  // as its cause, since this stream has no other way to report it.
  if (!rx_) {
    auto rx = co_await open_();
    if (!rx) {
      ended_ = true;
      co_return BaoItem(proto::bao_item::Error{
          support::Error(support::make_error_code(IoKind::Other), "request failed")
              .caused_by(std::move(rx).error())});
    }
    rx_.emplace(std::move(*rx));
  }
  auto item = co_await rx_->recv();
  // Unlike AddProgress::next(), an early close is made into an Error item. None from this stream
  // therefore means that the export was complete or that its error has already been given.
  if (!item) {
    ended_ = true;
    co_return BaoItem(proto::bao_item::Error{export_bao_ended_early()});
  }
  auto ok = rules_.check(*item);
  if (!ok) {
    ended_ = true;
    co_return BaoItem(proto::bao_item::Error{std::move(ok).error()});
  }
  if (*ok) ended_ = true;
  co_return std::move(*item);
}

Task<std::optional<support::Result<std::pair<std::uint64_t, Hash>>>> HashesWithIndex::next() {
  using Out = support::Result<std::pair<std::uint64_t, Hash>>;
  for (;;) {
    // Hands out the pairs of the last decoded leaf before reading another item. One leaf can hold
    // many hashes, and sizes and parents hold none, so a single call may read several items or
    // none.
    if (at_ < pending_.size()) co_return Out(pending_[at_++]);
    pending_.clear();
    at_ = 0;
    auto item = co_await s_.next();
    if (!item) co_return std::nullopt;
    if (auto* e = std::get_if<proto::bao_item::Error>(&*item))
      co_return Out(std::unexpected(std::move(e->error)));
    auto* leaf = std::get_if<proto::BaoLeaf>(&*item);
    if (!leaf) continue;
    auto seq = HashSeq::try_from(leaf->data);
    if (!seq) co_return Out(std::unexpected(std::move(seq).error()));
    // A leaf's byte offset gives the index of its first hash. With 32-byte hashes, a leaf at
    // offset 16384 starts at index 512, so its third hash gets index 514. This keeps indices right
    // when only some ranges were exported.
    const std::uint64_t base = leaf->offset / Hash::kSize;
    auto it = seq->iter();
    for (std::uint64_t k = 0; auto h = it.next(); ++k) pending_.emplace_back(base + k, *h);
  }
}

Task<support::Result<support::SharedBytes>> ExportBaoProgress::data_to_bytes() && {
  auto rx = co_await open_();
  if (!rx) co_return std::unexpected(export_bao_from_request(std::move(rx).error()));
  // Reads the receiver directly instead of through BaoStream, so that stream faults become
  // ExportBaoIo and only errors sent by the store become ExportBaoInner.
  proto::rules::ExportBaoRules rules(ranges_);
  std::vector<support::SharedBytes> pieces;
  for (;;) {
    auto item = co_await rx->recv();
    if (!item)
      co_return std::unexpected(export_bao(ExportBaoError::ExportBaoIo, export_bao_ended_early()));
    auto ok = rules.check(*item);
    if (!ok)
      co_return std::unexpected(export_bao(ExportBaoError::ExportBaoIo, std::move(ok).error()));
    if (auto* leaf = std::get_if<proto::BaoLeaf>(&*item)) pieces.push_back(std::move(leaf->data));
    // Looked at before the end test below, so that an Error item that is also the last one is not
    // taken for a finished export.
    if (auto* e = std::get_if<proto::bao_item::Error>(&*item))
      co_return std::unexpected(export_bao(ExportBaoError::ExportBaoInner, std::move(e->error)));
    if (*ok) break;
  }
  // Spares a copy for a blob that came as one leaf. With more, the leaves are joined in arrival
  // order without regard to their offsets. For an export of separate ranges, positions in the
  // result are therefore not positions in the blob.
  if (pieces.size() == 1) co_return std::move(pieces.front());
  std::vector<std::uint8_t> out;
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  out.reserve(total);
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  co_return support::SharedBytes(std::move(out));
}

Task<support::Status> ExportBaoProgress::write_with_progress(
    util::stream::SendStream& out, const std::function<void(std::uint64_t)>& progress) && {
  BaoStream s = std::move(*this).stream();
  // Counts what goes on the wire, size header and parents included, so the first report is 8 and
  // the final one is more than the blob's data.
  std::uint64_t written = 0;
  auto write = [&](support::SharedBytes bytes) -> Task<support::Status> {
    // The piece is not moved into the send because its size is still needed afterwards. The count
    // grows only after a successful send, and an empty progress function is allowed.
    auto w = co_await out.send_bytes(bytes);
    if (!w)
      co_return std::unexpected(export_bao(ExportBaoError::ExportBaoIo, std::move(w).error()));
    written += bytes.size();
    if (progress) progress(written);
    co_return support::Status{};
  };
  while (auto item = co_await s.next()) {
    if (auto* size = std::get_if<proto::bao_item::Size>(&*item)) {
      // Little-endian, the order import_bao_reader expects: a size of 1000 (0x3E8) is written as
      // E8 03 followed by six zero bytes.
      std::vector<std::uint8_t> le(8);
      for (int i = 0; i < 8; ++i)
        le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size->size >> (8 * i));
      support::SharedBytes piece(std::move(le));
      QIV_CO_TRY_VOID(co_await write(std::move(piece)));
    } else if (auto* parent = std::get_if<proto::BaoParent>(&*item)) {
      auto piece = support::SharedBytes::copy_of(parent->pair);
      QIV_CO_TRY_VOID(co_await write(std::move(piece)));
    } else if (auto* leaf = std::get_if<proto::BaoLeaf>(&*item)) {
      auto piece = leaf->data;
      QIV_CO_TRY_VOID(co_await write(std::move(piece)));
    } else if (auto* e = std::get_if<proto::bao_item::Error>(&*item)) {
      // Pieces already written stay in `out`, so after a failure the other end holds a partial
      // stream.
      co_return std::unexpected(export_bao(ExportBaoError::ExportBaoInner, std::move(e->error)));
    }
  }
  co_return support::Status{};
}

ExportBaoProgress Blobs::export_bao_with_opts(const Hash& hash, ChunkRanges ranges,
                                              std::size_t capacity) const {
  // Answered with just a size of 0, whatever ranges were asked for. The ranges still go to the
  // progress object, whose rules are built from them.
  if (hash == Hash::empty()) {
    QIV_TRACE(kTarget, "ExportBaoRequest {{ hash: {}, ranges: {} }}", hash.to_hex(), ranges);
    return ExportBaoProgress(
        []() -> Task<support::Result<proto::Rx<BaoItem>>> {
          co_return local_response<BaoItem>({BaoItem(proto::bao_item::Size{0})});
        },
        std::move(ranges));
  }
  // The request takes a copy of the ranges and the progress object gets the original, so the
  // answer is checked against exactly what was asked for.
  auto open = streaming<BaoItem>(
      [hash, ranges](proto::Tx<BaoItem> tx) {
        proto::Command cmd = proto::ExportBaoRequest{hash, ranges, std::move(tx)};
        trace(cmd);
        return cmd;
      },
      capacity);
  return ExportBaoProgress(std::move(open), std::move(ranges));
}

Task<support::Result<support::SharedBytes>> Blobs::get_bytes(const Hash& hash) const {
  auto progress = export_bao_with_opts(hash, ChunkRanges::all(), kProgressCapacity);
  co_return co_await std::move(progress).data_to_bytes();
}

// ---- byte-range export ----

Task<support::Result<std::pair<std::uint64_t, support::SharedBytes>>>
ExportRangesProgress::concatenate_with_size() && {
  auto rx = co_await open_();
  if (!rx) co_return std::unexpected(std::move(rx).error());
  proto::rules::ExportRangesRules rules(ranges_);
  std::uint64_t size = 0;
  // Keyed by offset, so pieces end up in blob order however they arrive. A later piece with the
  // same offset replaces the earlier one.
  std::map<std::uint64_t, support::SharedBytes> pieces;
  for (;;) {
    auto item = co_await rx->recv();
    if (!item) co_return std::unexpected(request_from_io(export_ranges_ended_early()));
    auto ok = rules.check(*item);
    if (!ok) co_return std::unexpected(request_from_io(std::move(ok).error()));
    if (auto* s = std::get_if<er::Size>(&*item)) size = s->size;
    if (auto* d = std::get_if<er::Data>(&*item)) pieces[d->offset] = std::move(d->data);
    if (auto* e = std::get_if<er::Error>(&*item))
      co_return std::unexpected(inner(std::move(e->error)));
    if (*ok) break;
  }
  std::vector<std::uint8_t> out;
  // Boundaries alternate between start and end. An odd count leaves the last range open, and it is
  // then cut off by the data received. For example, with boundaries 10, 20, 50 and one piece of
  // 100 bytes at offset 0, the first range takes bytes 10 to 19 and the second takes 50 to 99,
  // giving 60 bytes.
  auto b = ranges_.boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    const std::uint64_t start = b[i];
    const std::uint64_t end =
        i + 1 < b.size() ? b[i + 1] : std::numeric_limits<std::uint64_t>::max();
    // Each range looks at all pieces, because one piece can serve several ranges and one range can
    // span several pieces. Bytes outside the ranges are trimmed off, and a piece with no overlap
    // is skipped.
    for (const auto& [off, piece] : pieces) {
      const std::uint64_t pend = off + piece.size();
      const std::uint64_t from = std::max(start, off);
      const std::uint64_t to = std::min(end, pend);
      if (from >= to) continue;
      auto part = piece.span().subspan(static_cast<std::size_t>(from - off),
                                       static_cast<std::size_t>(to - from));
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  co_return std::pair{size, support::SharedBytes(std::move(out))};
}

ExportRangesProgress Blobs::export_ranges_with_opts(const Hash& hash, ByteRanges ranges) const {
  if (hash == Hash::empty()) {
    QIV_TRACE(kTarget, "ExportRangesRequest {{ hash: {}, ranges: {} }}", hash.to_hex(), ranges);
    return ExportRangesProgress(
        []() -> Task<support::Result<proto::Rx<ExportRangesItem>>> {
          co_return local_response<ExportRangesItem>({ExportRangesItem(er::Size{0})});
        },
        std::move(ranges));
  }
  auto open = streaming<ExportRangesItem>([hash, ranges](proto::Tx<ExportRangesItem> tx) {
    proto::Command cmd = proto::ExportRangesRequest{hash, ranges, std::move(tx)};
    trace(cmd);
    return cmd;
  });
  return ExportRangesProgress(std::move(open), std::move(ranges));
}

// ---- import of a verified stream ----

Task<support::Result<ImportBaoHandle>> Blobs::import_bao_with_opts(const Hash& hash,
                                                                   std::uint64_t size,
                                                                   std::size_t capacity) const {
  // The channel's ends are swapped compared with the exports: the store gets the receiver and the
  // caller keeps the sender. The oneshot carries the store's verdict back.
  auto [ctx, crx] = support::async::channel<proto::BaoContentItem>(capacity);
  auto [rtx, rrx] = support::async::oneshot<support::Status>();
  proto::Command cmd = proto::ImportBaoRequest{hash, size, std::move(crx), std::move(rtx)};
  trace(cmd);
  auto sent = co_await client_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return ImportBaoHandle{std::move(ctx), std::move(rrx)};
}

Task<support::Status> Blobs::import_bao_reader(const Hash& hash, const ChunkRanges& ranges,
                                               util::stream::RecvStream& stream) const {
  std::array<std::uint8_t, 8> header{};
  if (auto r = co_await stream.recv_exact(header); !r)
    co_return std::unexpected(request_from_io(std::move(r).error()));
  std::uint64_t size = 0;
  // Rebuilds the little-endian size from the highest byte down: E8 03 and six zeros give 0x3E8,
  // which is 1000.
  for (int i = 7; i >= 0; --i) size = (size << 8) | header[static_cast<std::size_t>(i)];
  // Only the empty hash may have size 0, and it succeeds without a store request. Refusing other
  // hashes here also keeps the rule that import_bao_with_opts is not called with size 0.
  if (size == 0) {
    if (hash == Hash::empty()) co_return support::Status{};
    co_return std::unexpected(request_from_io(io_error(IoKind::Other, "invalid size for hash")));
  }
  bao::ResponseDecoder decoder(hash.as_bytes(), size, ranges);
  QIV_CO_TRY(auto handle, co_await import_bao_with_opts(hash, size, kProgressCapacity));

  // Feeder, then the answer: the store answers only once its input ends,
  // so taking them in turn is the same as polling both.
  std::optional<support::Error> feeder_error;
  {
    // Moved into this block so that leaving it destroys the sender and ends the store's input. If
    // the sender lived on until the reply was awaited, this side and the store would wait for each
    // other.
    auto tx = std::move(handle.tx);
    util::stream::RecvStreamAsyncStreamReader reader(stream);
    for (;;) {
      auto item = co_await util::next_verified_item(decoder, reader);
      if (!item) {
        feeder_error = std::move(item).error();
        break;
      }
      // A successful result holding nothing means the decoder has delivered everything for these
      // ranges.
      if (!*item) break;
      proto::BaoContentItem content =
          (*item)->kind == util::VerifiedItem::Kind::Parent
              ? proto::BaoContentItem(proto::BaoParent{(*item)->node, (*item)->pair})
              : proto::BaoContentItem(proto::BaoLeaf{(*item)->offset, std::move((*item)->data)});
      // Fails when the store has stopped taking input. The reason is not known yet, so the error
      // is only noted, and the reply is still read below.
      if (!co_await tx.send(std::move(content))) {
        feeder_error = support::Error(support::make_error_code(IoKind::BrokenPipe), "Send error")
                           .caused_by(support::Error("Receiver closed"));
        break;
      }
    }
  }
  auto reply = co_await handle.rx.recv();
  if (!reply)
    co_return std::unexpected(request_from_io(
        support::Error(support::make_error_code(IoKind::Other), "Oneshot recv error")
            .caused_by(support::Error("Sender closed"))));
  // The store's own error goes ahead of the feeder's. If the store gave up midway, the feeder saw
  // only a closed channel, and the reply says why.
  if (!*reply) co_return std::unexpected(inner(std::move(*reply).error()));
  // Checked even when the store answered with success, because a read or decoding failure means
  // that not all the requested content was delivered.
  if (feeder_error) {
    // The decoder's failures that are not I/O errors already are carried as
    // invalid data.
    support::Error e = std::move(*feeder_error);
    if (!support::io_kind(e))
      e = support::Error::transparent(support::make_error_code(IoKind::InvalidData), std::move(e));
    co_return std::unexpected(request_from_io(std::move(e)));
  }
  co_return support::Status{};
}

}  // namespace varrow_blobs::api::blobs
