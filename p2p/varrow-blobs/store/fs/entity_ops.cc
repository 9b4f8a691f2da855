/*
 * Carries out the operations on a single blob: exports, imports and observing its bitfield. Each
 * function ending in _op wraps a request in an Operation, which later receives either the running
 * state, passed on to the matching coroutine, or a refusal, which is reported to the requester
 * except when observing. The coroutines load the state before they use it. The helpers behind the
 * exports and the import stop at the first failure and return it as a status, which their callers
 * turn into an error item or the reply.
 */
#include "varrow-blobs/store/fs/entity_ops.h"

#include <cstring>
#include <limits>

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/bao/cv.h"
#include "varrow-blobs/bao/error.h"
#include "varrow-blobs/bao/tree.h"
#include "varrow-blobs/store/fs/errors.h"
#include "varrow-blobs/store/fs/finish_import.h"

namespace varrow_blobs::store::fs {

namespace {

namespace asio = boost::asio;
namespace proto = api::proto;
using util::entity_manager::Running;
constexpr std::string_view kTarget = "varrow_blobs::store::fs::entity";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Turns a failed send into a broken-pipe error, so a receiver that has gone away ends the calling
// loop like any other failure.
template <class T>
asio::awaitable<support::Status> send(proto::Tx<T>& tx, T item) {
  auto sent = co_await tx.send(std::move(item));
  if (!sent) co_return support::fail(broken_pipe("receiver gone", std::move(sent).error()));
  co_return support::Status{};
}

// The verified encoding of the requested chunks of the blob as it is
// stored: every pair and group is checked against the value its parent
// (or the hash, at the root) expects before it is sent, so damaged or
// missing parts end the stream with an error instead of going out.
asio::awaitable<support::Status> encode(const State& s, const proto::ExportBaoRequest& req,
                                        std::uint64_t size, proto::Tx<proto::BaoItem>& tx) {
  const bao::BaoTree tree(size);
  bao::PreOrderWalk walk(tree, tree.truncate(req.ranges));
  proto::BaoItem size_item = proto::bao_item::Size{size};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(size_item)));
  DataReader data(s.handle);
  OutboardReader outboard(s.handle);
  // A stack of the hashes still to be matched, with the blob's own hash at the bottom. Each parent
  // pops one and pushes at most two, so the stack grows by at most one per level; a 64-bit size
  // gives at most 64 levels, which fits.
  std::array<bao::Digest, 66> expected{};
  std::size_t depth = 0;
  std::memcpy(expected[depth++].data(), s.id.as_bytes().data(), 32);
  while (auto item = walk.next()) {
    const bao::Digest want = expected[--depth];
    if (item->kind == bao::TreeItem::Kind::Parent) {
      proto::BaoParent p{item->node, {}};
      // Pairs lie in pre-order, so the node's index gives its place: with 64-byte pairs, index 3
      // starts at byte 192.
      if (auto r = outboard.read_exact_at(item->pre_order * bao::kPairSize, p.pair); !r) {
        // A read past the end means the pair was never stored, which is reported as invalid data
        // naming the node; other read errors pass through unchanged.
        if (support::io_kind(r.error()) == support::IoKind::UnexpectedEof) {
          co_return support::fail(support::io_error(
              support::IoKind::InvalidData, fmt::format("no outboard entry for {}", item->node)));
        }
        co_return r;
      }
      if (bao::parent_cv(p.pair.data(), item->is_root) != want)
        co_return support::fail(bao::parent_hash_mismatch(item->node));
      // The right hash goes on first so that the left one is popped next, as the walk visits the
      // left subtree first. A child that is not needed must not be pushed, or later items would be
      // compared with the wrong hash.
      if (item->right_needed) std::memcpy(expected[depth++].data(), p.pair.data() + 32, 32);
      if (item->left_needed) std::memcpy(expected[depth++].data(), p.pair.data(), 32);
      proto::BaoItem parent = p;
      QIV_CO_TRY_VOID(co_await send(tx, std::move(parent)));
    } else {
      QIV_CO_TRY(support::SharedBytes bytes, data.read_bytes_at(item->offset, item->len));
      if (bao::group_cv(bytes.span(), item->start_chunk(), item->is_root) != want) {
        co_return support::fail(bao::leaf_hash_mismatch(item->start_chunk()));
      }
      proto::BaoItem leaf = proto::BaoLeaf{item->offset, std::move(bytes)};
      QIV_CO_TRY_VOID(co_await send(tx, std::move(leaf)));
    }
  }
  proto::BaoItem done = proto::bao_item::Done{};
  co_return co_await send(tx, std::move(done));
}

// Sends plain bytes without hashing them; the bitfield decides whether a range may be read. Ranges
// are checked one at a time, so earlier ones may already have been sent when a later one is
// refused.
asio::awaitable<support::Status> export_ranges_impl(const State& s,
                                                    const proto::ExportRangesRequest& req,
                                                    proto::Tx<proto::ExportRangesItem>& tx) {
  QIV_CO_TRY(Bitfield bf, s.bitfield());
  const std::uint64_t size = bf.size();
  proto::ExportRangesItem size_item = proto::export_ranges::Size{size};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(size_item)));
  DataReader data(s.handle);
  const auto b = req.ranges.boundaries();
  // Boundaries alternate between start and end, and an odd count leaves the last range open. With
  // size 5000, boundaries 1000, 2000, 4000 give 1000 to 2000 and 4000 to 5000.
  for (std::size_t i = 0; i < b.size(); i += 2) {
    const std::uint64_t start = std::min(b[i], size);
    const std::uint64_t end = std::min(i + 1 < b.size() ? b[i + 1] : kMax, size);
    if (end > start) {
      // Every chunk the range touches must be present, even if only one of its bytes is wanted.
      // With 1024-byte chunks, bytes 1000 up to 2049 need chunks 0 to 2: 1000 / 1024 is 0, and
      // 2048 / 1024 + 1 is the exclusive end 3.
      const auto chunks =
          support::RangeSet::range(start / bao::kChunkSize, (end - 1) / bao::kChunkSize + 1);
      if (!(chunks - bf.ranges()).is_empty()) {
        co_return support::fail(
            support::io_error(support::IoKind::NotFound,
                              fmt::format("missing range: {}, present: {}", chunks, bf.debug())));
      }
    }
    std::uint64_t offset = start;
    // Runs once even for an empty range: with size 5000, a request for 6000 to 7000 is clamped to
    // 5000 on both sides and leads to a zero-length read and piece.
    do {
      // Pieces count from the range's start, not from chunk borders: with 1024-byte chunks, 1000
      // to 3000 goes out as 1000 to 2024 and 2024 to 3000. The inner minimum keeps the addition
      // from wrapping near the 64-bit limit.
      const std::uint64_t piece_end =
          std::min(offset + std::min(bao::kChunkSize, kMax - offset), end);
      QIV_CO_TRY(support::SharedBytes bytes, data.read_bytes_at(offset, piece_end - offset));
      proto::ExportRangesItem piece = proto::export_ranges::Data{offset, std::move(bytes)};
      QIV_CO_TRY_VOID(co_await send(tx, std::move(piece)));
      offset = piece_end;
    } while (offset < end);
  }
  co_return support::Status{};
}

// Gathers incoming pairs and groups into batches and hands each to write_batch together with the
// chunks it fills.
asio::awaitable<support::Status> import_bao_impl(State& s, proto::ImportBaoRequest& req) {
  const std::uint64_t size = req.size;
  // Also keeps size - 1 below from wrapping around.
  if (size == 0)
    co_return support::fail(support::io_error(support::IoKind::InvalidData, "invalid size"));
  const std::uint64_t last_chunk = (size - 1) / bao::kChunkSize;
  std::vector<BaoContentItem> batch;
  support::RangeSet ranges;
  // Takes both the items and their ranges and leaves them empty, so chunks are reported only with
  // the batch that holds their data.
  auto write = [&]() -> asio::awaitable<support::Status> {
    auto items = std::exchange(batch, {});
    auto bits = Bitfield(std::exchange(ranges, {}), size);
    co_return co_await s.write_batch(std::move(items), std::move(bits));
  };
  for (;;) {
    auto next = co_await req.rx.recv();
    if (!next) break;  // the stream ended
    BaoContentItem item = std::move(*next);
    const bool is_leaf = std::holds_alternative<proto::BaoLeaf>(item);
    // A parent that follows a leaf starts a new batch, so each batch holds its parents first and
    // then its leaves.
    if (!is_leaf && !batch.empty() && std::holds_alternative<proto::BaoLeaf>(batch.back())) {
      QIV_CO_TRY_VOID(co_await write());
    }
    if (auto* leaf = std::get_if<proto::BaoLeaf>(&item)) {
      // The sum o + n is formed only once n > kMax - o is ruled out, so it cannot wrap.
      const std::uint64_t o = leaf->offset, n = leaf->data.size();
      // Data past the declared end could only grow the blob's files
      // without ever being part of the blob.
      if (n > kMax - o || o + n > size)
        co_return support::fail(support::io_error(support::IoKind::InvalidData, "invalid size"));
      const std::uint64_t first = o / bao::kChunkSize + (o % bao::kChunkSize != 0);
      // Rounded up so that a short final chunk counts. With 1024-byte chunks and size 5000, a leaf
      // of 904 bytes at 4096 gives first 4 and end 5.
      const std::uint64_t end = (o + n) / bao::kChunkSize + ((o + n) % bao::kChunkSize != 0);
      // A leaf that reaches the last chunk must end exactly at the blob's size: in that example,
      // 500 bytes at 4096 also give end 5 but stop at 4596, so they are refused.
      if (first <= last_chunk && last_chunk < end && o + n != size) {
        co_return support::fail(support::io_error(support::IoKind::InvalidData, "invalid size"));
      }
      ranges |= support::RangeSet::range(first, end);
    }
    batch.push_back(std::move(item));
  }
  // No parent follows the final leaves, so they are written here. Success means that what arrived
  // was written, not that the blob is complete.
  if (!batch.empty()) QIV_CO_TRY_VOID(co_await write());
  co_return support::Status{};
}

template <class T>
asio::awaitable<void> send_error_item(proto::Tx<T>& tx, T item) {
  (void)co_await tx.send(std::move(item));
}

}  // namespace

// Meant for arguments that hold no running state: Busy becomes the system's busy error, and
// anything else counts as a dead entity.
support::Error refusal_error(const SpawnArg& reason) {
  if (std::holds_alternative<util::entity_manager::Busy>(reason)) {
    return support::Error(std::make_error_code(std::errc::device_or_resource_busy));
  }
  return support::io_error(support::IoKind::Other, "entity is dead");
}

asio::awaitable<void> export_bao(State s, proto::ExportBaoRequest req) {
  QIV_TRACE(kTarget, "ExportBaoRequest {{ hash: {}, ranges: {} }}", req.hash, req.ranges);
  co_await s.load();
  auto size = s.current_size();
  if (!size) {
    proto::BaoItem item = proto::bao_item::Error{std::move(size).error()};
    co_await send_error_item(req.tx, std::move(item));
    co_return;
  }
  // A partial blob without a size yet has nothing it could prove.
  if (*size == 0) co_return;
  QIV_TRACE(kTarget, "exporting bao: {} {} size={}", s.id, req.ranges, *size);
  // Items sent before the failure are not taken back; the Error item ends the stream where Done
  // would have stood.
  if (auto r = co_await encode(s, req, *size, req.tx); !r) {
    proto::BaoItem item = proto::bao_item::Error{std::move(r).error()};
    co_await send_error_item(req.tx, std::move(item));
  }
}

asio::awaitable<void> export_ranges(State s, proto::ExportRangesRequest req) {
  QIV_TRACE(kTarget, "ExportRangesRequest {{ hash: {}, ranges: {} }}", req.hash, req.ranges);
  co_await s.load();
  // The size is looked up only for the trace line, so the lookup is skipped when tracing is off.
  if (support::log::enabled(support::log::Level::Trace, kTarget)) {
    auto size = s.current_size();
    QIV_TRACE(kTarget, "exporting ranges: {} {} size={}", s.id, req.ranges,
              size ? std::to_string(*size) : size.error().to_string());
  }
  if (auto r = co_await export_ranges_impl(s, req, req.tx); !r) {
    proto::ExportRangesItem item = proto::export_ranges::Error{std::move(r).error()};
    co_await send_error_item(req.tx, std::move(item));
  }
}

asio::awaitable<void> import_bao(State s, proto::ImportBaoRequest req) {
  QIV_TRACE(kTarget, "ImportBaoRequest {{ hash: {}, size: {} }}", req.hash, req.size);
  co_await s.load();
  QIV_TRACE(kTarget, "importing bao: {} {} bytes", s.id.fmt_short(), req.size);
  auto r = co_await import_bao_impl(s, req);
  QIV_TRACE(kTarget, "import bao result: {}", r ? std::string("Ok(())") : r.error().to_string());
  (void)req.tx.send(std::move(r));
}

asio::awaitable<void> observe(State s, proto::ObserveRequest req) {
  QIV_TRACE(kTarget, "ObserveRequest {{ hash: {} }}", req.hash);
  co_await s.load();
  auto sub = s.handle.subscribe();
  for (;;) {
    // Every value is the whole bitfield; changes between two reads
    // collapse into one.
    auto bf = sub.bitfield();
    if (!bf) co_return;
    Bitfield value = std::move(*bf);
    if (!co_await req.tx.send(std::move(value))) co_return;
    // The wait also gets the sender, so that it can end once the receiver has gone and not only on
    // the next change.
    if (!co_await sub.update_or_closed(req.tx)) co_return;
  }
}

asio::awaitable<void> export_path_op_body(State s, proto::ExportPathRequest req) {
  QIV_TRACE(kTarget, "ExportPathRequest {{ hash: {}, target: {:?} }}", req.hash,
            req.target.string());
  co_await s.load();
  meta::Db db = s.context->db;
  export_path::ExportPathRequest r{req.hash, req.mode, req.target};
  co_await export_path::export_path(*s.context->options, db, s.context->workers, std::move(r), std::move(req.tx));
}

// Holds the tag while the import is being finished. On success it travels to the requester inside
// Done; on failure it is dropped when this coroutine ends.
asio::awaitable<void> finish_import(State s, FinishImport msg,
                                    varrow_blobs::util::temp_tag::TempTag tag) {
  QIV_TRACE(kTarget, "{}", msg.entry.debug());
  co_await s.load();
  meta::Db db = s.context->db;
  BaoFileHandle handle = s.handle;
  // The callback owns its own copy of the handle, through which the finished data and outboard
  // reach this entity.
  FinishContext ctx{s.context->options, db, s.context->protect,
                    [handle](bao_file::CompleteStorage c) mutable {
                      handle.complete(std::move(c.data), std::move(c.outboard));
                    },
                    s.context->workers};
  auto r = co_await finish_import_impl(std::move(ctx), std::move(msg.entry));
  proto::AddProgressItem item =
      r ? proto::AddProgressItem(proto::add_progress::Done{std::move(tag)})
        : proto::AddProgressItem(proto::add_progress::Error{std::move(r).error()});
  (void)co_await msg.tx.send(std::move(item));
}

// The lambda owns the request and moves it out when run, so an Operation can do its work only
// once. The coroutine reads the captures through the lambda, which must therefore outlive it; the
// same holds for the other _op functions.
Operation export_bao_op(proto::ExportBaoRequest req) {
  return [req = std::move(req)](SpawnArg arg) mutable -> asio::awaitable<void> {
    if (auto* run = std::get_if<Running<EmParams>>(&arg)) {
      co_await export_bao(std::move(run->state), std::move(req));
    } else {
      proto::BaoItem item = proto::bao_item::Error{refusal_error(arg)};
      co_await send_error_item(req.tx, std::move(item));
    }
  };
}

Operation export_ranges_op(proto::ExportRangesRequest req) {
  return [req = std::move(req)](SpawnArg arg) mutable -> asio::awaitable<void> {
    if (auto* run = std::get_if<Running<EmParams>>(&arg)) {
      co_await export_ranges(std::move(run->state), std::move(req));
    } else {
      proto::ExportRangesItem item = proto::export_ranges::Error{refusal_error(arg)};
      co_await send_error_item(req.tx, std::move(item));
    }
  };
}

Operation import_bao_op(proto::ImportBaoRequest req) {
  return [req = std::move(req)](SpawnArg arg) mutable -> asio::awaitable<void> {
    if (auto* run = std::get_if<Running<EmParams>>(&arg)) {
      co_await import_bao(std::move(run->state), std::move(req));
    } else {
      (void)req.tx.send(support::Status(std::unexpected(refusal_error(arg))));
    }
  };
}

Operation observe_op(proto::ObserveRequest req) {
  return [req = std::move(req)](SpawnArg arg) mutable -> asio::awaitable<void> {
    // Refused, the request and its stream are dropped: the receiver sees
    // an empty stream.
    if (auto* run = std::get_if<Running<EmParams>>(&arg))
      co_await observe(std::move(run->state), std::move(req));
  };
}

Operation export_path_op(proto::ExportPathRequest req) {
  return [req = std::move(req)](SpawnArg arg) mutable -> asio::awaitable<void> {
    if (auto* run = std::get_if<Running<EmParams>>(&arg)) {
      co_await export_path_op_body(std::move(run->state), std::move(req));
    } else {
      proto::ExportProgressItem item = proto::export_progress::Error{refusal_error(arg)};
      co_await send_error_item(req.tx, std::move(item));
    }
  };
}

// The tag waits inside the lambda along with the message. A refused import sends only the error,
// and the tag is released with the lambda.
Operation finish_import_op(FinishImport msg, varrow_blobs::util::temp_tag::TempTag tag) {
  return
      [msg = std::move(msg), tag = std::move(tag)](SpawnArg arg) mutable -> asio::awaitable<void> {
        if (auto* run = std::get_if<Running<EmParams>>(&arg)) {
          co_await finish_import(std::move(run->state), std::move(msg), std::move(tag));
        } else {
          // The entry's temporary files go with the message.
          proto::AddProgressItem item = proto::add_progress::Error{refusal_error(arg)};
          co_await send_error_item(msg.tx, std::move(item));
        }
      };
}

}  // namespace varrow_blobs::store::fs
