/*
 * Carries the blob protocol's reads and writes over single QUIC streams and translates QUIC
 * failures into I/O error kinds. Reads, writes and the wait for a stop are awaited by the caller,
 * while stop, finish and reset return at once and run as detached tasks on the half's executor.
 * Each half remembers whether it has been given up, so that a release is sent at most once and
 * later reads or writes fail locally. Translated errors keep the QUIC error inside them.
 */
#include "varrow-blobs/net/quic_streams.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "varrow/quic/error.h"

namespace varrow_blobs::net {

namespace asio = boost::asio;
using support::IoKind;
using varrow::quic::ConnectionError;
using varrow::quic::StreamError;

namespace {

// The releases nobody waits for: a stream already gone is no failure. The
// task holds its own copy of the connection, since the half that asked for
// the release is usually being destroyed.
template <class Op>
void release(const asio::any_io_executor& ex, varrow::endpoint::Connection conn, Op op) {
  // The lambda captures nothing and takes both values as parameters, because parameters are moved
  // into the coroutine frame. Captures would stay in the lambda object, which is gone before the
  // task finishes.
  asio::co_spawn(
      ex,
      [](varrow::endpoint::Connection conn, Op op) -> asio::awaitable<void> {
        (void)co_await op(conn);
      }(std::move(conn), std::move(op)),
      asio::detached);
}

}  // namespace

// A stream error in the chain decides first, and a connection error is considered after it. The
// switch has no default, so an unlisted stream code falls through to the connection check.
IoKind stream_failure_kind(const support::Error& quic_error) {
  if (const auto* link = quic_error.find(varrow::quic::stream_error_category())) {
    switch (static_cast<StreamError>(link->code.value())) {
      case StreamError::Reset:
      case StreamError::Stopped:
        return IoKind::ConnectionReset;
      case StreamError::ConnectionLost:
      case StreamError::Closed:
      case StreamError::UnknownStream:
        return IoKind::NotConnected;
      case StreamError::TooManyStreams:
        return IoKind::Other;
    }
  }
  if (quic_error.find(varrow::quic::connection_error_category())) return IoKind::NotConnected;
  return IoKind::Other;
}

// For opening and accepting, where the way the connection ended matters: a timeout is TimedOut
// here, while the same connection error met on a stream gives NotConnected.
IoKind connection_failure_kind(const support::Error& quic_error) {
  if (const auto* link = quic_error.find(varrow::quic::connection_error_category())) {
    switch (static_cast<ConnectionError>(link->code.value())) {
      case ConnectionError::ConnectionClosed:
      case ConnectionError::ApplicationClosed:
      case ConnectionError::LocallyClosed:
        return IoKind::ConnectionAborted;
      case ConnectionError::Reset:
        return IoKind::ConnectionReset;
      case ConnectionError::TimedOut:
        return IoKind::TimedOut;
      case ConnectionError::VersionMismatch:
      case ConnectionError::TransportError:
      case ConnectionError::CidsExhausted:
        return IoKind::Other;
    }
  }
  return IoKind::Other;
}

// Callers can match the kind through the I/O category, while the message and the codes of the QUIC
// error remain reachable beneath it.
support::Error io_error_of(IoKind kind, support::Error quic_error) {
  return support::Error::transparent(support::make_error_code(kind), std::move(quic_error));
}

namespace {

// A half this side already gave up.
support::Error closed_stream() {
  return io_error_of(IoKind::NotConnected, support::Error(std::error_code(StreamError::Closed)));
}

}  // namespace

// -- receive half

QuicRecvStream::~QuicRecvStream() {
  // A half that ended, failed or was stopped has nothing left to stop. One dropped while open
  // tells the peer to quit sending, with code 0.
  if (state_ == State::Open)
    release(ex_, conn_, [id = id_](const auto& c) { return c.stop(id, 0); });
}

Task<support::Result<std::size_t>> QuicRecvStream::read_some(std::span<std::uint8_t> buf) {
  // The end is remembered, so repeated reads return 0 without asking the connection again.
  if (state_ == State::Ended) co_return std::size_t{0};
  if (state_ == State::Stopped) co_return std::unexpected(closed_stream());
  auto n = co_await conn_.read(id_, buf);
  if (!n) {
    state_ = State::Failed;
    const auto kind = stream_failure_kind(n.error());
    co_return std::unexpected(io_error_of(kind, std::move(n).error()));
  }
  // Reading to the end also spares the destructor its stop.
  if (*n == 0) state_ = State::Ended;
  co_return *n;
}

void QuicRecvStream::stop(std::uint64_t code) {
  if (state_ != State::Open) return;
  // Set before the release, so neither a second call nor the destructor sends another stop.
  state_ = State::Stopped;
  release(ex_, conn_, [id = id_, code](const auto& c) { return c.stop(id, code); });
}

// -- send half

Task<support::Result<std::size_t>> QuicSendStream::write_some(std::span<const std::uint8_t> bytes) {
  if (done_) co_return std::unexpected(closed_stream());
  // Writes the whole span before returning, so success reports its full length and a caller sees
  // no short write.
  auto w = co_await conn_.write_all(id_, bytes);
  if (!w) {
    const auto kind = stream_failure_kind(w.error());
    co_return std::unexpected(io_error_of(kind, std::move(w).error()));
  }
  co_return bytes.size();
}

// Waits for the peer's stop and yields its code. After finish or reset it returns none at once
// instead of an error.
Task<support::Result<std::optional<std::uint64_t>>> QuicSendStream::stopped() {
  if (done_) co_return std::optional<std::uint64_t>{};
  auto code = co_await conn_.stopped(id_);
  if (!code) {
    const auto kind = stream_failure_kind(code.error());
    co_return std::unexpected(io_error_of(kind, std::move(code).error()));
  }
  co_return std::optional<std::uint64_t>(*code);
}

void QuicSendStream::finish() {
  if (done_) return;
  // Shared with reset: whichever comes first decides how the stream ends, and the other then does
  // nothing.
  done_ = true;
  release(ex_, conn_, [id = id_](const auto& c) { return c.finish(id); });
}

void QuicSendStream::reset(std::uint64_t code) {
  if (done_) return;
  done_ = true;
  release(ex_, conn_, [id = id_, code](const auto& c) { return c.reset(id, code); });
}

}  // namespace varrow_blobs::net
