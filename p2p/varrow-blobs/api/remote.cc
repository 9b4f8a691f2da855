/*
 * Downloads what the local store lacks of a blob or hash sequence from one peer. A fetch first
 * collects the local bitfields, returns at once if nothing is absent, and otherwise sends a
 * reduced request. The response is walked as a state machine, root first if requested, then
 * children, then closing, where each step consumes the previous state. Each blob is streamed into
 * a store import, and the next blob starts only after the store has confirmed it, because child
 * hashes are read back from the stored root. Errors of the store and of the progress sink are
 * wrapped as local failures, which keeps them apart from errors of the peer's stream.
 */
#include "varrow-blobs/api/remote.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/api/hash_seq_source.h"
#include "varrow-blobs/get/error.h"
#include "varrow-blobs/hashseq.h"

namespace varrow_blobs::api::remote {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::api::remote";
using get::error::GetError;
using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;
using protocol::ChunkRangesSeqBuilder;
using protocol::NonEmptyRequestRangeSpecIter;

support::Error local_failure(support::Error cause) {
  return get::error::make(GetError::LocalFailure, std::move(cause));
}

// The wanted ranges of the root: those of an entry at offset 0.
ChunkRanges root_wanted(const ChunkRangesSeq& seq) {
  const auto& e = seq.entries();
  // Entries are sparse, so a first entry at a later offset means that nothing of the root is
  // wanted.
  if (e.empty() || e.front().offset != 0) return ChunkRanges();
  return e.front().ranges;
}

}  // namespace

GetRequest request_for(const HashAndFormat& content) {
  if (content.format == BlobFormat::HashSeq) {
    // The last entry of a range sequence repeats, so this single entry at offset 0 covers the root
    // and every child without knowing how many there are.
    ChunkRangesSeq::Entries e;
    e.push_back({0, ChunkRanges::all()});
    return {content.hash, ChunkRangesSeq(std::move(e))};
  }
  return GetRequest::blob(content.hash);
}

std::size_t import_buffer(std::uint64_t size) {
  // The minimum is taken in 64 bits before the cast, so a huge size announced by the peer can
  // neither be truncated nor ask for a large channel. Ten groups give 12 slots; 62 or more give
  // 64.
  return static_cast<std::size_t>(std::min<std::uint64_t>(size / bao::kGroupSize, 62) + 2);
}

// ---- local availability ----

Task<support::Result<LocalInfo>> Remote::local_for_request(GetRequest request) const {
  // The request is shared because the returned info keeps it, and `req` stays valid for as long as
  // this frame holds the pointer.
  auto shared = std::make_shared<const GetRequest>(std::move(request));
  const GetRequest& req = *shared;
  // Progress objects are named: a temporary inside a co_await is destroyed
  // twice by g++ 12.
  auto root_obs = blobs_.observe_with_opts(req.hash);
  QIV_CO_TRY(auto bitfield, co_await std::move(root_obs).first());
  LocalInfo info{shared, bitfield, std::nullopt};
  if (req.ranges.is_blob()) co_return info;

  std::map<std::uint64_t, Hash> found;
  // Only the ranges of the root that are present are exported, so a partial root still yields the
  // child hashes it contains.
  auto hashes = blobs_.export_bao_with_opts(req.hash, bitfield.ranges(), kProgressCapacity)
                    .hashes_with_index();
  while (auto item = co_await hashes.next()) {
    // Errors are passed over: a child whose hash could not be read is simply unknown and will be
    // requested in full.
    if (*item) found.emplace((*item)->first, (*item)->second);
  }
  LocalChildren children;
  if (!found.empty()) {
    // The walk over a request with a repeating last entry does not end by itself, so the largest
    // known index bounds it. The guard above matters too, as an empty map has no last element.
    const std::uint64_t largest = found.rbegin()->first;
    NonEmptyRequestRangeSpecIter walk(req.ranges);
    while (auto entry = walk.next()) {
      if (entry->first == 0) continue;
      // Offset 0 is the root, so child i sits at offset i + 1. With hashes known for 0, 1 and 5,
      // the walk stops at offset 7.
      const std::uint64_t i = entry->first - 1;
      if (i > largest) break;
      auto it = found.find(i);
      if (it == found.end()) continue;
      auto obs = blobs_.observe_with_opts(it->second);
      QIV_CO_TRY(auto child, co_await std::move(obs).first());
      // The bitfield is stored along with the hash, so each hash in `child_hashes` has its
      // bitfield. `is_complete` and `missing` rely on this when they look it up with `at`, which
      // throws on an absent key.
      children.child_bitfields.insert_or_assign(it->second, std::move(child));
      children.child_hashes.emplace(i, it->second);
    }
  }
  // Set even when no hash was found: an empty value means that children are wanted but unknown,
  // while none means that only the root was asked for.
  info.children = std::move(children);
  co_return info;
}

bool LocalInfo::is_complete() const {
  const auto& seq = request->ranges;
  if (seq.is_empty()) return true;
  if (!(root_wanted(seq) - bitfield.ranges()).is_empty()) return false;
  if (!children) return true;
  const std::uint64_t n = bitfield.size() / Hash::kSize;
  NonEmptyRequestRangeSpecIter walk(seq);
  while (auto entry = walk.next()) {
    if (entry->first == 0) continue;
    const std::uint64_t i = entry->first - 1;
    auto h = children->child_hashes.find(i);
    // The first child without a known hash decides, which also ends the walk over a repeating
    // entry. With a validated root of 3 hashes, index 3 lies past the end and everything is
    // present; index 2 would be a real gap. Without a validated size the count proves nothing, so
    // the answer is no.
    if (h == children->child_hashes.end()) return i >= n && bitfield.is_validated();
    const auto& child = children->child_bitfields.at(h->second);
    if (!(entry->second - child.ranges()).is_empty()) return false;
  }
  return true;
}

GetRequest LocalInfo::missing() const {
  const auto& seq = request->ranges;
  if (seq.is_empty()) return {request->hash, ChunkRangesSeq()};
  ChunkRangesSeqBuilder builder;
  builder.at_offset(0, root_wanted(seq) - bitfield.ranges());
  if (!children) return {request->hash, builder.build()};

  const auto& hashes = children->child_hashes;
  // This is the offset of the last child with a known hash: indexes 0 to 2 give 3. The same walk
  // continues in the loops below, so each offset is visited once.
  const std::uint64_t limit = hashes.empty() ? 0 : hashes.rbegin()->first + 1;
  NonEmptyRequestRangeSpecIter walk(seq);
  // Children whose hashes are local are compared one by one.
  while (auto entry = walk.next()) {
    const std::uint64_t f = entry->first;
    if (f == 0) continue;
    auto h = hashes.find(f - 1);
    if (h != hashes.end()) {
      builder.at_offset(f, entry->second - children->child_bitfields.at(h->second).ranges());
    } else {
      // A child in a gap between known hashes cannot be compared, so its requested ranges are
      // taken whole.
      builder.at_offset(f, entry->second);
    }
    if (f >= limit) break;
  }
  if (bitfield.is_validated()) {
    // The root's length is known: nothing past its last child.
    const std::uint64_t n = bitfield.size() / Hash::kSize;
    while (auto entry = walk.next()) {
      // The loop above has already consumed offset 0, so the subtraction cannot wrap. The bound is
      // also what stops a repeating entry here.
      if (entry->first - 1 >= n) break;
      builder.at_offset(entry->first, entry->second);
    }
    return {request->hash, builder.build()};
  }
  // The number of children is not known yet: whatever follows is wanted
  // in full, without end when the request's last entry repeats.
  const std::uint64_t last = seq.entries().back().offset;
  while (auto entry = walk.next()) {
    builder.at_offset(entry->first, entry->second);
    // From the last entry's offset on, the walk would repeat the same ranges forever, so the
    // builder is left open instead. For an entry at 0 and hashes known for children 0 to 2, offset
    // 4 is added and stands for all that follow. If the last entry is empty, the walk ends earlier
    // and the closed form below is returned.
    if (entry->first >= last) return {request->hash, builder.build_open()};
  }
  return {request->hash, builder.build()};
}

// ---- one blob ----

Task<support::Result<get::fsm::AtEndBlob>> get_blob_ranges_impl(get::fsm::AtBlobHeader header,
                                                                const Hash& hash,
                                                                const blobs::Blobs& store,
                                                                const ProgressSink& sink,
                                                                std::uint64_t& payload) {
  auto at_content = co_await std::move(header).next();
  if (!at_content) co_return std::unexpected(get::error::from_step(std::move(at_content).error()));
  auto [content, size] = std::move(*at_content);
  // An empty blob needs no import: for the empty hash the content is only drained to reach the
  // next state. For any other hash a size of zero cannot be right, so this ends in an error, the
  // decoder's own if it reports one.
  if (size == 0) {
    if (hash == Hash::empty()) {
      auto end = co_await std::move(content).drain();
      if (!end) co_return std::unexpected(get::error::from_step(std::move(end).error()));
      co_return std::move(*end);
    }
    auto n = co_await std::move(content).next();
    auto* more = std::get_if<get::fsm::AtBlobContent::More>(&n);
    if (more && !more->item)
      co_return std::unexpected(get::error::from_step(std::move(more->item).error()));
    co_return std::unexpected(
        get::error::from_step(get::fsm::make(get::fsm::DecodeError::LeafHashMismatch, 0)));
  }
  const std::size_t buffer = import_buffer(size);
  QIV_TRACE(kTarget, "get blob size={} buffer_size={}", size, buffer);
  auto handle = co_await store.import_bao(hash, size, buffer);
  if (!handle) co_return std::unexpected(local_failure(std::move(handle).error()));

  // The store's answer to an import that stopped taking items.
  auto answer_after_refusal = [&]() -> Task<support::Error> {
    // A refused send does not say why. The store's own error is preferred if it left one; a closed
    // channel or a success reply becomes the plain send error.
    auto r = co_await handle->rx.recv();
    if (r && !*r) co_return local_failure(std::move(*r).error());
    co_return get::error::make(
        GetError::ChannelSend,
        support::Error("Send error").caused_by(support::Error("Receiver closed")));
  };

  std::optional<get::fsm::AtEndBlob> end;
  {
    // The sender is moved into this block so that it is gone before the final reply is awaited.
    // Held any longer, it could leave the store waiting for more items while this task waits for
    // the store.
    auto tx = std::move(handle->tx);
    auto cur = std::move(content);
    for (;;) {
      auto n = co_await std::move(cur).next();
      if (auto* e = std::get_if<get::fsm::AtEndBlob>(&n)) {
        end.emplace(std::move(*e));
        break;
      }
      auto& more = std::get<get::fsm::AtBlobContent::More>(n);
      if (!more.item)
        co_return std::unexpected(get::error::from_step(std::move(more.item).error()));
      auto& item = *more.item;
      proto::BaoContentItem out =
          item.kind == util::VerifiedItem::Kind::Parent
              ? proto::BaoContentItem(proto::BaoParent{item.node, item.pair})
              : proto::BaoContentItem(proto::BaoLeaf{item.offset, item.data});
      // Only leaves count as payload, but the sink is also called after parents and may see the
      // same number twice. The count rises before the store takes the item, so it measures bytes
      // received, not bytes stored.
      if (item.kind == util::VerifiedItem::Kind::Leaf) payload += item.data.size();
      if (auto s = co_await sink(payload); !s)
        co_return std::unexpected(local_failure(std::move(s).error()));
      if (!co_await tx.send(std::move(out))) {
        tx = proto::Tx<proto::BaoContentItem>(std::move(tx));  // keep until the answer is read
        co_return std::unexpected(co_await answer_after_refusal());
      }
      cur = std::move(more.next);
    }
  }
  // Sending everything is not success yet; the blob counts as done only when the store answers
  // without an error. A channel closed without an answer is a failure as well.
  auto reply = co_await handle->rx.recv();
  if (!reply)
    co_return std::unexpected(local_failure(support::Error(
        fmt::format("error reading from import stream: {}", recv_error().to_string()))));
  if (!*reply) co_return std::unexpected(local_failure(std::move(*reply).error()));
  co_return std::move(*end);
}

// ---- one request ----

Task<support::Result<Stats>> Remote::execute_get_sink(std::shared_ptr<GetStreamPair> connection,
                                                      GetRequest request,
                                                      const ProgressSink& sink) const {
  // Copied before the request is moved away, as it is needed for the root blob and to look up
  // children.
  const Hash root = request.hash;
  auto initial = get::fsm::start(std::move(connection), std::move(request));
  auto connected = co_await std::move(initial).next();
  if (!connected) co_return std::unexpected(get::error::from_step(std::move(connected).error()));
  QIV_TRACE(kTarget, "Getting header");
  auto first = co_await std::move(*connected).next();
  if (!first) co_return std::unexpected(get::error::from_step(std::move(first).error()));

  std::uint64_t payload = 0;
  blobs::StoreHashSeqSource source(blobs_);
  std::optional<LazyHashSeq> children;
  using State = std::variant<get::fsm::AtStartRoot, get::fsm::AtStartChild, get::fsm::AtClosing>;
  // Each step returns a variant of just the states that can follow it; the visit widens that to
  // the loop's own variant.
  State state =
      std::visit([](auto&& s) -> State { return State(std::move(s)); }, std::move(*first));
  for (;;) {
    if (auto* r = std::get_if<get::fsm::AtStartRoot>(&state)) {
      auto header = std::move(*r).next();
      auto end = co_await get_blob_ranges_impl(std::move(header), root, blobs_, sink, payload);
      if (!end) co_return std::unexpected(std::move(end).error());
      state = std::visit([](auto&& s) -> State { return State(std::move(s)); },
                         std::move(*end).next_now());
      continue;
    }
    if (auto* c = std::get_if<get::fsm::AtStartChild>(&state)) {
      // Created at the first child, when a requested root has already been imported. If the root
      // was not requested, the response starts here and the hashes come from the copy already in
      // the store.
      if (!children) children.emplace(source, root);
      const std::uint64_t i = c->offset() - 1;
      auto h = co_await children->get(i);
      if (!h) {
        // Content that does not form a hash sequence is the request's fault and gets its own
        // error; other read errors belong to the local store.
        if (h.error().is(LazyHashSeqError::InvalidHashSeq))
          co_return std::unexpected(get::error::make(GetError::BadRequest, std::move(h).error()));
        co_return std::unexpected(local_failure(std::move(h).error()));
      }
      // There is no child at this index, so the sequence has ended. This is the normal end of an
      // open request, which names no last child.
      if (!*h) {
        state = std::move(*c).finish();
        continue;
      }
      QIV_TRACE(kTarget, "getting child {} {}", i, (*h)->fmt_short());
      const Hash child = **h;
      auto header = std::move(*c).next(child);
      auto end = co_await get_blob_ranges_impl(std::move(header), child, blobs_, sink, payload);
      if (!end) co_return std::unexpected(std::move(end).error());
      state = std::visit([](auto&& s) -> State { return State(std::move(s)); },
                         std::move(*end).next_now());
      continue;
    }
    auto stats = co_await std::move(std::get<get::fsm::AtClosing>(state)).next();
    if (!stats) co_return std::unexpected(get::error::from_step(std::move(stats).error()));
    QIV_TRACE(kTarget, "get hash seq done stats={}", stats->debug());
    co_return std::move(*stats);
  }
}

// ---- fetch ----

Task<support::Result<Stats>> Remote::fetch_sink(std::shared_ptr<GetStreamPair> connection,
                                                HashAndFormat content,
                                                const ProgressSink& sink) const {
  auto request = request_for(content);
  auto info = co_await local_for_request(std::move(request));
  if (!info) co_return std::unexpected(local_failure(std::move(info).error()));
  // Nothing is absent, so the connection stays unused and the stats are empty.
  if (info->is_complete()) co_return Stats{};
  auto missing = info->missing();
  co_return co_await execute_get_sink(std::move(connection), std::move(missing), sink);
}

GetProgress Remote::fetch(std::shared_ptr<GetStreamPair> connection, HashAndFormat content) const {
  return GetProgress(
      [self = *this, connection = std::move(connection), content](const ProgressSink& sink) {
        // The closure holds its own copy of the remote, so the progress object may outlive the one
        // it came from. The task refers to that copy, so the closure itself must live until the
        // task ends.
        return self.fetch_sink(connection, content, sink);
      });
}

GetProgress::~GetProgress() {
  // The signal exists only once `next` has started the fetch. Moving the object empties the
  // pointer, so a moved-from object cancels nothing.
  if (cancel_) cancel_->emit(boost::asio::cancellation_type::terminal);
}

Task<std::optional<GetProgressItem>> GetProgress::next() {
  if (ended_) co_return std::nullopt;
  if (!rx_) {
    auto [tx, rx] = support::async::channel<GetProgressItem>(kFetchProgressCapacity);
    rx_.emplace(std::move(rx));
    cancel_ = std::make_shared<boost::asio::cancellation_signal>();
    ProgressSink sink = [tx](std::uint64_t v) -> Task<support::Status> {
      auto out = tx;
      auto sent = co_await out.send(GetProgressItem(progress_item::Progress{v}));
      if (!sent) co_return std::unexpected(support::Error("progress receiver dropped"));
      co_return support::Status{};
    };
    // A lambda without captures: the operation, sink and last sender are parameters, so they live
    // in the coroutine's own frame. Captures would die with `run` when this call returns, while
    // the fetch is still going.
    auto run = [](Op op, ProgressSink sink, proto::Tx<GetProgressItem> terminal) -> Task<void> {
      auto r = co_await op(sink);
      GetProgressItem last = r ? GetProgressItem(progress_item::Done{*r})
                               : GetProgressItem(progress_item::Error{std::move(r).error()});
      (void)co_await terminal.send(std::move(last));
    };
    auto ex = co_await boost::asio::this_coro::executor;
    // The operation is moved out here, so `complete` cannot follow a call to `next`. The
    // completion handler holds the signal, which keeps its slot valid until the spawned task has
    // finished, even if this object is gone.
    boost::asio::co_spawn(ex, run(std::move(op_), std::move(sink), std::move(tx)),
                          boost::asio::bind_cancellation_slot(
                              cancel_->slot(), [cancel = cancel_](std::exception_ptr) {}));
  }
  auto item = co_await rx_->recv();
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  // Done and Error are final; later calls return none without touching the channel.
  if (!std::holds_alternative<progress_item::Progress>(*item)) ended_ = true;
  co_return std::move(*item);
}

Task<support::Result<Stats>> GetProgress::complete() && {
  // Progress values are passed over, so the fetch runs straight in this
  // task without a channel.
  Op op = std::move(op_);
  ProgressSink skip = [](std::uint64_t) -> Task<support::Status> { co_return support::Status{}; };
  co_return co_await op(skip);
}

}  // namespace varrow_blobs::api::remote
