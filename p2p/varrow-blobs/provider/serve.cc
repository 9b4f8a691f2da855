/*
 * Serves one peer request at a time over a stream: get and get-many write blob data read from the
 * store, push feeds the peer's data into the store, and observe writes bitfield changes. The get
 * bodies work out a hash and ranges for each wanted index and pass them to send_blob, which
 * finishes one blob before the next begins. Get and push resolve child hashes lazily through the
 * root's hash sequence, where offset 0 is the root and offset n is entry n - 1. Observe keeps the
 * state it last sent, since each later item is computed against it.
 */
#include "varrow-blobs/provider/serve.h"

#include <random>

#include "support/async/select.h"
#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/api/hash_seq_source.h"
#include "varrow-blobs/api/proto/rules.h"
#include "varrow-blobs/bao/tree.h"
#include "varrow-blobs/hashseq.h"

namespace varrow_blobs::provider {

namespace proto = api::proto;
using support::IoKind;

namespace {

constexpr const char* kTarget = "varrow_blobs::provider";
// Capacity of the item stream of a Bao export.
constexpr std::size_t kExportCapacity = 32;

api::blobs::Blobs blobs_of(const StoreHandle& store) { return api::blobs::Blobs(api::Client(store)); }

support::Error make(ExportBaoError e, support::Error source) { return api::export_bao(e, std::move(source)); }

support::Error io_violation(const char* what) { return make(ExportBaoError::ExportBaoIo, support::io_error(IoKind::InvalidData, what)); }

// A malformed sequence gets its own error kind; any other lookup failure is reported like a failed
// export of the blob that holds the sequence.
support::Error get_error_from_hash_seq(support::Error lazy) {
  if (lazy.is(LazyHashSeqError::InvalidHashSeq)) return get_error_from_invalid_hash_seq();
  return wrap(HandleGetError::ExportBao, make(ExportBaoError::ExportBaoInner, std::move(lazy)));
}

// Writes the lowest byte first whatever the host's byte order: 1025 (0x401) becomes 01 04 followed
// by six zero bytes.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

// Pulls items from the store's export and writes each one only after it passes both checks, so an
// item that is out of place ends the response before its bytes go out. Index is only the position
// reported to the tracker. Hash and ranges are references held across suspensions, so the caller
// must keep them alive until the task has finished.
Task<support::Status> send_blob(StoreHandle store, const Hash& hash, const protocol::ChunkRanges& ranges,
                                ProgressWriter& writer, std::uint64_t index) {
  auto progress = blobs_of(store).export_bao_with_opts(hash, ranges, kExportCapacity);
  auto rx = co_await std::move(progress).receiver();
  if (!rx) co_return std::unexpected(make(ExportBaoError::Send, std::move(rx).error()));
  // The export's stream rules say when everything asked for has come. Each
  // item is also held against the walk the asked ranges give for the
  // announced size: exactly the expected parents and leaves, in order.
  proto::rules::ExportBaoRules rules(ranges);
  std::optional<bao::PreOrderWalk> walk;
  // Holds the next item the walk calls for. It is filled only after walk is, so a parent or leaf
  // arriving before the size finds it empty and is refused, and walk->next() below always has a
  // walk to act on.
  std::optional<bao::TreeItem> expected;
  for (;;) {
    auto item = co_await rx->recv();
    if (!item) co_return std::unexpected(make(ExportBaoError::ExportBaoIo, api::blobs::export_bao_ended_early()));
    auto complete = rules.check(*item);
    if (!complete) co_return std::unexpected(make(ExportBaoError::ExportBaoIo, std::move(complete).error()));
    if (auto* s = std::get_if<proto::bao_item::Size>(&*item)) {
      // The shape of the tree follows from the size, so the walk cannot exist before this item. It
      // is set up before the header goes out, so that the check at the end of this pass already
      // sees what is owed.
      const bao::BaoTree tree(s->size);
      walk.emplace(tree, tree.truncate(ranges));
      expected = walk->next();
      co_await writer.tracker().blob_start(index, hash, s->size);
      const auto header = le64(s->size);
      auto w = co_await writer.stream().send(header);
      if (!w) co_return std::unexpected(make(ExportBaoError::ExportBaoIo, std::move(w).error()));
      writer.add_overhead(8);
    } else if (auto* p = std::get_if<proto::BaoParent>(&*item)) {
      // Kind and node must both match the walk. The peer receives only the bare hash pair without
      // its node, so a misplaced pair could not be recognised from the bytes themselves.
      if (!expected || expected->kind != bao::TreeItem::Kind::Parent || expected->node != p->node) {
        co_return std::unexpected(io_violation("data out of order"));
      }
      auto w = co_await writer.stream().send(p->pair);
      if (!w) co_return std::unexpected(make(ExportBaoError::ExportBaoIo, std::move(w).error()));
      writer.add_overhead(bao::kPairSize);
      expected = walk->next();
    } else if (auto* l = std::get_if<proto::BaoLeaf>(&*item)) {
      // Offset and length must both match, because neither is written to the stream: only the raw
      // bytes are.
      if (!expected || expected->kind != bao::TreeItem::Kind::Leaf || expected->offset != l->offset ||
          expected->len != l->data.size()) {
        co_return std::unexpected(io_violation("data out of order"));
      }
      const std::uint64_t len = l->data.size();
      auto w = co_await writer.stream().send_bytes(l->data);
      if (!w) co_return std::unexpected(make(ExportBaoError::ExportBaoIo, std::move(w).error()));
      writer.add_payload(len);
      // Reports the bytes just sent and the end position within the blob: a leaf of 1024 bytes at
      // offset 16384 gives 1024 and 17408. A tracker error here stops the transfer, with a
      // different error kind from a failed write.
      auto t = co_await writer.tracker().transfer_progress(len, l->offset + len);
      if (!t) co_return std::unexpected(make(ExportBaoError::ClientError, std::move(t).error()));
      expected = walk->next();
    } else if (auto* e = std::get_if<proto::bao_item::Error>(&*item)) {
      co_return std::unexpected(make(ExportBaoError::ExportBaoInner, std::move(e->error)));
    }
    // Before the size everything is owed; after it, what the walk still
    // expects, except the empty leaf of a blob of no bytes, which has
    // nothing to send.
    const bool owed = !walk || (expected && !(expected->kind == bao::TreeItem::Kind::Leaf && expected->len == 0));
    // A Done item that arrives while the walk still expects data means the response is truncated,
    // so it must not pass as success.
    if (owed && std::holds_alternative<proto::bao_item::Done>(*item)) {
      co_return std::unexpected(make(ExportBaoError::ExportBaoIo, api::blobs::export_bao_ended_early()));
    }
    // Returns as soon as nothing is owed, without waiting for the store's Done item. For a blob of
    // no bytes that is right after the size, so its whole response is the 8-byte header.
    if (*complete || !owed) co_return support::Status{};
  }
}

// Walks the non-empty range entries and sends one blob for each. A sequence shorter than the
// requested offsets ends the response successfully, while a failed lookup or a failed send ends it
// with an error.
Task<support::Status> handle_get_impl(StoreHandle store, const protocol::GetRequest& request, ProgressWriter& writer) {
  QIV_DEBUG(kTarget, "get received request");
  api::blobs::StoreHashSeqSource source(blobs_of(store));
  LazyHashSeq seq(source, request.hash);
  protocol::NonEmptyRequestRangeSpecIter it(request.ranges);
  while (auto next = it.next()) {
    auto& [offset, ranges] = *next;
    Hash hash = request.hash;
    if (offset > 0) {
      // Offsets count the root as 0, so child offset 1 is entry 0 of the sequence. The lookup
      // happens only when a child is wanted, so a request for the root alone never reads the
      // sequence.
      auto entry = co_await seq.get(offset - 1);
      if (!entry) co_return std::unexpected(get_error_from_hash_seq(std::move(entry).error()));
      if (!*entry) break;  // past the end of the sequence
      hash = **entry;
    }
    auto sent = co_await send_blob(store, hash, ranges, writer, offset);
    if (!sent) co_return std::unexpected(wrap(HandleGetError::ExportBao, std::move(sent).error()));
  }
  co_return support::Status{};
}

// Here an offset is a plain index into request.hashes: there is no root blob and no sequence to
// resolve. The first blob that fails ends the whole response.
Task<support::Status> handle_get_many_impl(StoreHandle store, const protocol::GetManyRequest& request,
                                           ProgressWriter& writer) {
  QIV_DEBUG(kTarget, "get_many received request");
  // The entries are taken in step with the hashes: one pass over each, as
  // both may be as long as the request allows.
  const auto& entries = request.ranges.entries();
  std::size_t next = 0;
  // An entry stays in force until the next entry's offset is reached: with entries at offsets 0
  // and 3, hashes 0 to 2 use the first and hash 3 onwards the second. Hashes before the first
  // entry get the empty ranges and are skipped. The single forward pass relies on entries being in
  // ascending offset order.
  const protocol::ChunkRanges* in_force = &protocol::CHUNK_RANGES_EMPTY;
  for (std::size_t i = 0; i < request.hashes.size(); ++i) {
    while (next < entries.size() && entries[next].offset <= i) in_force = &entries[next++].ranges;
    const auto& ranges = *in_force;
    if (ranges.is_empty()) continue;
    auto sent = co_await send_blob(store, request.hashes[i], ranges, writer, i);
    if (!sent) co_return std::unexpected(wrap(HandleGetManyError::ExportBao, std::move(sent).error()));
  }
  co_return support::Status{};
}

// Reads blobs back to back from one stream in offset order, root first. Each import has to consume
// exactly its own blob's data, or the next one would start reading at the wrong place.
Task<support::Status> handle_push_impl(StoreHandle store, const protocol::PushRequest& request, ProgressReader& reader) {
  QIV_DEBUG(kTarget, "push received request");
  const auto blobs = blobs_of(store);
  const auto& root = request.ranges.ranges_at(0);
  if (!root.is_empty()) {
    auto r = co_await blobs.import_bao_reader(request.hash, root, reader.stream());
    if (!r) co_return std::unexpected(wrap(HandlePushError::Request, std::move(r).error()));
  }
  // With only the root asked for, the handler must stop here, since the root need not be a hash
  // sequence at all.
  if (request.ranges.is_blob()) {
    QIV_DEBUG(kTarget, "push request complete");
    co_return support::Status{};
  }
  // The sequence is read back from the store, so this has to follow the root's import. If the push
  // left the root out, the child hashes come from what the store already holds.
  api::blobs::StoreHashSeqSource source(blobs);
  LazyHashSeq seq(source, request.hash);
  protocol::NonEmptyRequestRangeSpecIter it(request.ranges);
  while (auto next = it.next()) {
    auto& [offset, ranges] = *next;
    // The root was taken from the stream above; importing it again would consume the first child's
    // data.
    if (offset == 0) continue;
    auto entry = co_await seq.get(offset - 1);
    if (!entry) co_return std::unexpected(push_error_from_hash_seq(std::move(entry).error()));
    if (!*entry) break;
    auto r = co_await blobs.import_bao_reader(**entry, ranges, reader.stream());
    if (!r) co_return std::unexpected(wrap(HandlePushError::Request, std::move(r).error()));
  }
  co_return support::Status{};
}

// Picks the size of whichever bitfield reaches further. An open range outreaches any closed one,
// otherwise the larger end wins, and ties take the larger size. With previous ending at chunk 4
// and size 4096, and next ending at chunk 8 and size 8192, the result is 8192. Ranges without an
// end count as ending at 0. The result may be the previous size when next covers less.
std::uint64_t observe_item_size(const proto::Bitfield& previous, const proto::Bitfield& next) {
  const auto& p = previous.ranges();
  const auto& n = next.ranges();
  const bool p_open = p.is_open();
  const bool n_open = n.is_open();
  if (p_open && n_open) return std::max(previous.size(), next.size());
  if (!p_open && n_open) return next.size();
  if (p_open && !n_open) return previous.size();
  const std::uint64_t pe = p.end().value_or(0);
  const std::uint64_t ne = n.end().value_or(0);
  if (pe == ne) return std::max(previous.size(), next.size());
  return pe > ne ? previous.size() : next.size();
}

namespace {

// The item's record behind its varint length.
std::vector<std::uint8_t> frame_observe_item(const protocol::ObserveItem& item) {
  // The body is serialized first because its length has to be written ahead of it.
  std::vector<std::uint8_t> body = item.serialize();
  std::vector<std::uint8_t> framed;
  framed.reserve(body.size() + 9);
  record::Writer(framed).varint(body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

// The framed item for a change from `previous` to `next`, or none when
// nothing changed; `previous` becomes `next` when there is an item.
std::optional<std::vector<std::uint8_t>> change_item(proto::Bitfield& previous, proto::Bitfield next) {
  // The exclusive or leaves only the chunks that differ: from 0..4 to 0..8 it gives 4..8. This
  // must be computed before next is moved into previous.
  protocol::ObserveItem item{observe_item_size(previous, next), previous.ranges() ^ next.ranges()};
  // Both conditions are needed to suppress the item: a nonzero size yields one even if the ranges
  // cancel out.
  if (item.size == 0 && item.ranges.is_empty()) return std::nullopt;
  previous = std::move(next);
  return frame_observe_item(item);
}

Task<support::Status> send_framed(ProgressWriter& writer, std::vector<std::uint8_t> framed) {
  // The length is taken now because the vector is moved away by the send. It is counted as
  // overhead, not payload, and only once the send has succeeded.
  const std::uint64_t len = framed.size();
  QIV_CO_TRY_VOID(co_await writer.stream().send_bytes(support::SharedBytes(std::move(framed))));
  writer.add_overhead(len);
  co_return support::Status{};
}

}  // namespace

Task<support::Status> send_observe_item(ProgressWriter& writer, const protocol::ObserveItem& item) {
  co_return co_await send_framed(writer, frame_observe_item(item));
}

// Sends the full state once, then one item per change until the peer stops the stream, which
// counts as success. The end of the store's stream is an error, and so is a failed send, which is
// passed through remote_closed.
Task<support::Status> handle_observe_impl(StoreHandle store, const protocol::ObserveRequest& request,
                                          ProgressWriter& writer) {
  auto observation = blobs_of(store).observe_with_opts(request.hash);
  auto rx = co_await std::move(observation).stream();
  if (!rx) co_return std::unexpected(support::Error(HandleObserveError::ObserveStreamClosed));
  auto first = co_await rx->recv();
  if (!first) co_return std::unexpected(support::Error(HandleObserveError::ObserveStreamClosed));
  // From here on previous mirrors what the peer has been told. Later items are differences, so it
  // may only advance together with an item.
  proto::Bitfield previous = std::move(*first);
  {
    auto framed = frame_observe_item(protocol::ObserveItem{previous.size(), previous.ranges()});
    auto sent = co_await send_framed(writer, std::move(framed));
    if (!sent) co_return std::unexpected(remote_closed(std::move(sent).error()));
  }
  std::minstd_rand pick(std::random_device{}());
  // Once the send half reports a normal end (nothing finishes it while
  // observing, so only a lost stream does), only the store is waited on.
  bool watch_stop = true;
  for (;;) {
    std::optional<support::Result<proto::Bitfield>> field;
    if (watch_stop) {
      auto sel = co_await support::async::select(rx->recv(), writer.stream().stopped());
      // The loser of the race may report its cancellation as a value: that
      // side was simply not ready.
      auto cancelled = [](const auto& slot) {
        return slot && !*slot && slot->error().is(support::CommonError::Cancelled);
      };
      auto& stopped = std::get<1>(sel);
      if (cancelled(stopped)) stopped.reset();
      if (!cancelled(std::get<0>(sel)) && std::get<0>(sel)) field = std::move(*std::get<0>(sel));
      // Either an error or an actual stop value counts as the peer leaving. A result holding no
      // value is the normal end, which only switches off the watch.
      const bool stop_ready = stopped && (!*stopped || stopped->value().has_value());
      if (stopped && *stopped && !stopped->value().has_value()) watch_stop = false;
      bool take_stop = stop_ready;
      // When an update and a stop are ready together, a random bit picks one, so a steady run of
      // updates cannot hide the stop for good. If the stop wins, the update is dropped.
      if (stop_ready && field) take_stop = (pick() & 1) != 0;
      if (take_stop) {
        QIV_DEBUG(kTarget, "observer closed");
        co_return support::Status{};
      }
      // Reached without an update when the watch has just ended or a side reported cancellation;
      // the next pass waits again. Past this point field is filled on both paths.
      if (!field) continue;
    } else {
      field = co_await rx->recv();
    }
    if (!*field) co_return std::unexpected(support::Error(HandleObserveError::ObserveStreamClosed));
    auto framed = change_item(previous, std::move(**field));
    if (!framed) continue;
    auto s = co_await send_framed(writer, std::move(*framed));
    if (!s) co_return std::unexpected(remote_closed(std::move(s).error()));
  }
}

}  // namespace varrow_blobs::provider
