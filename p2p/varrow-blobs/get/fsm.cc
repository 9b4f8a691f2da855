/*
 * Fetches blobs from a provider over one stream pair, as a chain of step objects. Each next()
 * consumes its step and returns the following one: open the streams, send the request, then
 * header, content and end for each blob, and finally closing, which gives the statistics. The
 * receive half and the shared Misc (counters, start time and the iterator over requested ranges)
 * move along the chain, so only the newest step may be used. Blobs must be read in stream order,
 * each to its end, before the next header makes sense.
 */
#include "varrow-blobs/get/fsm.h"

#include <fmt/format.h>

#include "support/log.h"
#include "varrow-blobs/get/error.h"

namespace varrow_blobs::get::fsm {

namespace {
constexpr const char* kTarget = "varrow_blobs::get::fsm";
}


// Doubled braces are fmt's escape for a single literal brace.
std::string RequestCounters::debug() const {
  return fmt::format(
      "RequestCounters {{ payload_bytes_written: {}, other_bytes_written: {}, payload_bytes_read: {}, "
      "other_bytes_read: {} }}",
      payload_bytes_written, other_bytes_written, payload_bytes_read, other_bytes_read);
}

std::string Stats::debug() const {
  return fmt::format("Stats {{ counters: {}, elapsed: {}ns }}", counters.debug(), elapsed.count());
}

AtInitial start(std::shared_ptr<GetStreamPair> connection, protocol::GetRequest request, RequestCounters counters) {
  return AtInitial(std::move(connection), std::move(request), counters);
}

Task<support::Result<AtConnected>> AtInitial::next() && {
  auto halves = co_await connection_->open_stream_pair();
  if (!halves) co_return std::unexpected(make(InitialNextError::Open, std::move(halves).error()));
  AtConnected out;
  // The clock starts once the streams are open, so the reported time leaves out the wait for
  // opening them.
  out.start_ = Clock::now();
  out.halves_ = std::move(*halves);
  out.request_ = std::move(request_);
  out.counters_ = counters_;
  co_return out;
}

Task<support::Result<ConnectedNext>> AtConnected::next() && {
  QIV_DEBUG(kTarget, "sending request");
  // Encoding into a growable buffer cannot fail, so RecordSer never arises.
  auto bytes = protocol::Request(request_).serialize();
  // Checked before anything is written, so an oversized request never reaches the provider. A
  // request of exactly the maximum size is allowed.
  if (bytes.size() > protocol::kMaxRequestSize) co_return std::unexpected(make(ConnectedNextError::RequestTooBig));
  // Taken now because the buffer is moved into the send call; it is added to the counters only
  // after the write succeeds.
  const std::uint64_t len = bytes.size();
  auto w = co_await halves_.send->send_bytes(support::SharedBytes(std::move(bytes)));
  if (!w) co_return std::unexpected(make(ConnectedNextError::Write, std::move(w).error()));
  counters_.other_bytes_written += len;
  // The provider requires the end of the stream after the request.
  halves_.send->finish();
  halves_.send.reset();

  // Only the ranges leave request_ here; its hash is still read below for the root.
  auto misc = std::make_unique<Misc>(counters_, start_, std::move(request_.ranges));
  auto first = misc->iter.next();
  // Nothing was requested, so no blob header will come and the only thing left is to check the end
  // of the stream.
  if (!first) {
    AtClosing c;
    c.misc_ = std::move(misc);
    c.recv_ = std::move(halves_.recv);
    c.check_end_ = true;
    co_return ConnectedNext(std::move(c));
  }
  // Offset 0 is the root, whose hash is in the request. For a child only the offset is known, and
  // the caller must supply its hash to AtStartChild::next.
  if (first->first == 0) {
    AtStartRoot r;
    r.ranges_ = std::move(first->second);
    r.hash_ = request_.hash;
    r.recv_ = std::move(halves_.recv);
    r.misc_ = std::move(misc);
    co_return ConnectedNext(std::move(r));
  }
  AtStartChild c;
  c.offset_ = first->first;
  c.ranges_ = std::move(first->second);
  c.recv_ = std::move(halves_.recv);
  c.misc_ = std::move(misc);
  co_return ConnectedNext(std::move(c));
}

AtBlobHeader AtStartRoot::next() && {
  AtBlobHeader h;
  h.ranges_ = std::move(ranges_);
  h.hash_ = hash_;
  h.recv_ = std::move(recv_);
  h.misc_ = std::move(misc_);
  return h;
}

// The decoder will verify the content against `hash`, so a wrong one shows up as a decoding error
// and not here.
AtBlobHeader AtStartChild::next(const Hash& hash) && {
  AtBlobHeader h;
  h.ranges_ = std::move(ranges_);
  h.hash_ = hash;
  h.recv_ = std::move(recv_);
  h.misc_ = std::move(misc_);
  return h;
}

// Stops before the remaining children are read. Their data may still be in the stream, so the
// check for extra data is turned off.
AtClosing AtStartChild::finish() && {
  AtClosing c;
  c.misc_ = std::move(misc_);
  c.recv_ = std::move(recv_);
  c.check_end_ = false;
  return c;
}

Task<support::Result<std::pair<AtBlobContent, std::uint64_t>>> AtBlobHeader::next() && {
  std::array<std::uint8_t, 8> header{};
  auto r = co_await recv_->recv_exact(header);
  if (!r) {
    // A stream that ends before the eight size bytes are complete is reported as the blob not
    // being found; other read failures keep their source.
    if (support::io_kind(r.error()) == support::IoKind::UnexpectedEof) {
      co_return std::unexpected(make(AtBlobHeaderNextError::NotFound));
    }
    co_return std::unexpected(make(AtBlobHeaderNextError::Read, std::move(r).error()));
  }
  std::uint64_t size = 0;
  // The size is little-endian, so the loop starts at the last byte. For the bytes 0, 4 and six
  // zeros, size is 4 after i = 1 and 4 * 256 + 0 = 1024 after i = 0.
  for (int i = 7; i >= 0; --i) size = (size << 8) | header[static_cast<std::size_t>(i)];
  misc_->counters.other_bytes_read += 8;
  AtBlobContent c;
  c.decoder_ = std::make_unique<bao::ResponseDecoder>(hash_.as_bytes(), size, ranges_);
  c.hash_ = hash_;
  c.recv_ = std::move(recv_);
  c.misc_ = std::move(misc_);
  // Only the hash of empty content can go with size 0. The mismatch is noted here and reported by
  // the first AtBlobContent::next.
  c.empty_mismatch_ = size == 0 && hash_ != Hash::empty();
  co_return std::pair<AtBlobContent, std::uint64_t>(std::move(c), size);
}

AtBlobContent::AtBlobContent(AtBlobContent&&) noexcept = default;
AtBlobContent& AtBlobContent::operator=(AtBlobContent&&) noexcept = default;
AtBlobContent::~AtBlobContent() = default;

std::uint64_t AtBlobContent::size() const { return decoder_->tree().size(); }

Task<AtBlobContent::Next> AtBlobContent::next() && {
  if (empty_mismatch_) {
    // Nothing more is read for a blob whose announced size cannot be right.
    empty_mismatch_ = false;
    auto err = make(DecodeError::LeafHashMismatch, std::uint64_t{0});
    // With the flag cleared, the mismatch is reported once; a further call continues with a
    // decoder for size 0 and no ranges. Both must be set before *this is moved into the result.
    decoder_ = std::make_unique<bao::ResponseDecoder>(hash_.as_bytes(), 0, protocol::CHUNK_RANGES_EMPTY);
    co_return Next(More{std::move(*this), std::unexpected(std::move(err))});
  }
  // The decoder wants no more bytes, so the stream is left alone: what follows is the next blob's
  // header or the end.
  if (!decoder_->need()) {
    AtEndBlob e;
    e.recv_ = std::move(recv_);
    e.misc_ = std::move(misc_);
    co_return Next(std::move(e));
  }
  util::stream::RecvStreamAsyncStreamReader reader(*recv_);
  auto item = co_await util::next_verified_item(*decoder_, reader);
  // A failure still comes with the content state, so the caller decides whether to go on; drain
  // stops.
  if (!item) co_return Next(More{std::move(*this), std::unexpected(from_bao(std::move(item).error()))});
  if (!*item) {
    AtEndBlob e;
    e.recv_ = std::move(recv_);
    e.misc_ = std::move(misc_);
    co_return Next(std::move(e));
  }
  // Parent items are hash pairs needed only for verification and count as overhead; leaf data
  // counts as payload.
  if ((*item)->kind == VerifiedItem::Kind::Parent) {
    misc_->counters.other_bytes_read += bao::kPairSize;
  } else {
    misc_->counters.payload_bytes_read += (*item)->data.size();
  }
  VerifiedItem v = std::move(**item);
  co_return Next(More{std::move(*this), std::move(v)});
}

// Reads the blob to its end, verifying and discarding the data, and stops at the first error.
// Since each next() consumes its object, the state is moved into a local and replaced on every
// round.
Task<support::Result<AtEndBlob>> AtBlobContent::drain() && {
  AtBlobContent cur = std::move(*this);
  for (;;) {
    auto n = co_await std::move(cur).next();
    if (auto* end = std::get_if<AtEndBlob>(&n)) co_return std::move(*end);
    auto& more = std::get<More>(n);
    if (!more.item) co_return std::unexpected(std::move(more.item).error());
    cur = std::move(more.next);
  }
}

// The work needs no waiting, so it is available without a coroutine; next() only wraps it. Each
// pair is taken as a child without testing for offset 0, which relies on the iterator giving the
// root first.
EndBlobNext AtEndBlob::next_now() && {
  auto pair = misc_->iter.next();
  if (!pair) {
    AtClosing c;
    c.misc_ = std::move(misc_);
    c.recv_ = std::move(recv_);
    c.check_end_ = true;
    return EndBlobNext(std::move(c));
  }
  AtStartChild s;
  s.offset_ = pair->first;
  s.ranges_ = std::move(pair->second);
  s.recv_ = std::move(recv_);
  s.misc_ = std::move(misc_);
  return EndBlobNext(std::move(s));
}

Task<EndBlobNext> AtEndBlob::next() && { co_return std::move(*this).next_now(); }

Task<support::Result<Stats>> AtClosing::next() && {
  if (check_end_) {
    // Asks for one byte to see whether the provider has ended the stream. An empty result is the
    // expected end; extra data is logged and does not fail the fetch.
    auto extra = co_await recv_->recv_bytes(1);
    if (!extra) co_return std::unexpected(make(AtClosingNextError::Read, std::move(extra).error()));
    if (!extra->empty()) QIV_ERROR(kTarget, "Unexpected extra data at the end of the stream");
  }
  const auto now = Clock::now();
  Stats s;
  s.counters = misc_->counters;
  // The comparison keeps the elapsed time from going negative.
  s.elapsed = now > misc_->start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - misc_->start)
                                 : std::chrono::nanoseconds{0};
  // Releases the receive half now instead of when this step object is destroyed.
  recv_.reset();
  co_return s;
}

}  // namespace varrow_blobs::get::fsm
