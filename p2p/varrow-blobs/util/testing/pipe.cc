/*
 * Moves bytes between two in-memory stream ends through one shared `PipeState`. A write appends to
 * the state's deque and a read takes from its front, at most `max_io` bytes per call. Writes and
 * the calls that end the stream finish with `notify()`, which cancels the shared timer; a waiting
 * coroutine then loops and looks at the state afresh.
 */
#include "varrow-blobs/util/testing/pipe.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varrow_blobs::util::testing {

using support::IoKind;
namespace asio = boost::asio;

namespace {

stream::Task<void> wait(PipeState& s) {
  // Several waiters share the timer: re-arming it would cancel the others.
  if (s.wake.expiry() != asio::steady_timer::time_point::max()) s.wake.expires_at(asio::steady_timer::time_point::max());
  // The timer never runs out by itself. `notify()` ends the wait with a cancellation error, which
  // as_tuple hands back as a value instead of throwing.
  co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

stream::Task<support::Result<std::size_t>> PipeRecv::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    // A loss or a reset goes before buffered bytes, which are then not delivered; a finish counts
    // only after the data has run out.
    if (s_->lost) co_return std::unexpected(support::io_error(IoKind::NotConnected, "connection lost"));
    if (s_->reset_code) {
      co_return std::unexpected(support::io_error(IoKind::ConnectionReset, fmt::format("stream reset by peer: error {}", *s_->reset_code)));
    }
    if (!s_->data.empty()) {
      // With 10 bytes buffered, a 16-byte buffer and `max_io` 7, the first read gives 7 bytes and
      // the next 3.
      const std::size_t n = std::min({buf.size(), s_->data.size(), s_->max_io});
      std::copy_n(s_->data.begin(), n, buf.begin());
      s_->data.erase(s_->data.begin(), s_->data.begin() + static_cast<std::ptrdiff_t>(n));
      ++reads;
      co_return n;
    }
    if (s_->finished) co_return std::size_t{0};
    co_await wait(*s_);
  }
}

void PipeRecv::stop(std::uint64_t code) {
  s_->stop_code = code;
  s_->notify();
}

stream::Task<support::Result<std::size_t>> PipeSend::write_some(std::span<const std::uint8_t> bytes) {
  if (s_->lost) co_return std::unexpected(support::io_error(IoKind::NotConnected, "connection lost"));
  if (s_->stop_code) {
    co_return std::unexpected(support::io_error(IoKind::ConnectionReset, fmt::format("sending stopped by peer: error {}", *s_->stop_code)));
  }
  if (s_->finished || s_->reset_code) co_return std::unexpected(support::io_error(IoKind::NotConnected, "closed stream"));
  // A write may be short, and the caller must send the rest. The deque has no limit, so a write
  // never waits for the reader.
  const std::size_t n = std::min(bytes.size(), s_->max_io);
  s_->data.insert(s_->data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  ++writes;
  s_->notify();
  co_return n;
}

stream::Task<support::Result<std::optional<std::uint64_t>>> PipeSend::stopped() {
  for (;;) {
    if (s_->lost) co_return std::unexpected(support::io_error(IoKind::NotConnected, "connection lost"));
    // Tested before the local finish or reset, so a stop code is still reported after either.
    if (s_->stop_code) co_return s_->stop_code;
    if (s_->finished || s_->reset_code) co_return std::optional<std::uint64_t>{};
    co_await wait(*s_);
  }
}

void PipeSend::finish() {
  s_->finished = true;
  s_->notify();
}

void PipeSend::reset(std::uint64_t code) {
  s_->reset_code = code;
  s_->notify();
}

void Pipe::lose_connection() {
  state->lost = true;
  state->notify();
}

Pipe make_pipe(asio::any_io_executor ex, std::size_t max_io) {
  auto s = std::make_shared<PipeState>(ex);
  s->max_io = max_io;
  return Pipe{std::make_unique<PipeSend>(s), std::make_unique<PipeRecv>(s), s};
}

}  // namespace varrow_blobs::util::testing
