/*
 * Runs the stream and datagram operations of an established connection on its strand, and takes a
 * QUIC connection through the steps that turn it into a Connection. The awaitable methods get the
 * QUIC handle and await the operation through on_strand, while close dispatches its work without
 * waiting. On the completion side finish_handshake waits for QUIC, conn_from_quic_conn demands a
 * peer key and an ALPN, and PendingCompletion::wait registers the connection and lets the
 * after_handshake hooks reject it before the caller receives it.
 */
#include "varrow/endpoint/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.h"
#include "support/utf8.h"
#include "varrow/endpoint/connection_host.h"
#include "varrow/endpoint/hooks.h"
#include "varrow/endpoint/on_strand.h"

namespace varrow::endpoint {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "varrow::endpoint::connection";

using detail::on_strand;

std::string_view side_debug(quic::Side s) {
  return s == quic::Side::Client ? "Client" : "Server";
}

// One read on the strand. The peer's code tells why it gave the stream up
// (a refusal, a limit): it is kept in the text.
asio::awaitable<support::Result<std::size_t>> read_here(quic::Connection q, std::int64_t id,
                                                        std::span<std::uint8_t> out) {
  // Only a Reset error whose code is known gets new text; the error code stays the same, so a peer
  // code of 7 yields the usual message followed by ": error 7". Data, end of stream and other
  // errors pass through unchanged.
  auto r = co_await q.read(id, out);
  if (!r && r.error().is(quic::StreamError::Reset)) {
    if (auto code = q.reset_code(id)) {
      const std::error_code ec = quic::StreamError::Reset;
      co_return support::fail(support::Error(ec, fmt::format("{}: error {}", ec.message(), *code)));
    }
  }
  co_return r;
}

}  // namespace

std::string alpn_text(std::string_view alpn) {
  return support::utf8_lossy(alpn);
}

Connection::Connection(HandshakeCompletedData data,
                       std::shared_ptr<socket::QuicPathConnection> conn,
                       asio::any_io_executor strand)
    : data_(std::move(data)), conn_(std::move(conn)), strand_(std::move(strand)) {}

asio::awaitable<quic::CloseInfo> Connection::closed() const {
  auto c = conn_;  // the QUIC handle is a copy that keeps the connection alive
  co_return co_await on_strand(
      strand_,
      [](std::shared_ptr<socket::QuicPathConnection> c) -> asio::awaitable<quic::CloseInfo> {
        quic::Connection q = c->connection();
        co_return co_await q.closed();
      }(std::move(c)));
}

asio::awaitable<support::Result<std::int64_t>> Connection::open_bi() const {
  // q stays in this coroutine's frame until the await ends, so the operation started on it does
  // not outlive the handle it was called on. Several methods below rely on the same pattern.
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.open_bi());
}

asio::awaitable<support::Result<std::int64_t>> Connection::try_open_bi() const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.try_open_bi());
}

asio::awaitable<support::Result<std::int64_t>> Connection::accept_bi() const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.accept_bi());
}

asio::awaitable<support::Result<std::int64_t>> Connection::open_uni() const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.open_uni());
}

asio::awaitable<support::Result<std::int64_t>> Connection::accept_uni() const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.accept_uni());
}

// data is a view and is not copied here: the caller keeps the bytes alive and unchanged until the
// awaitable completes.
asio::awaitable<support::Status> Connection::write_all(std::int64_t stream,
                                                       std::span<const std::uint8_t> data) const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.write_all(stream, data));
}

asio::awaitable<support::Status> Connection::finish(std::int64_t stream) const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.finish(stream));
}

asio::awaitable<support::Result<std::size_t>> Connection::read(std::int64_t stream,
                                                               std::span<std::uint8_t> out) const {
  co_return co_await on_strand(strand_, read_here(quic(), stream, out));
}

// Repeats read_here until out is full or the stream ends, and returns the number of bytes stored:
// with a 10-byte buffer and reads of 4, 3 and 0 it returns 7. A short count therefore means the
// end of the stream. An empty buffer gives 0 without reading, and an error after some bytes
// returns the error alone, without the count.
asio::awaitable<support::Result<std::size_t>> Connection::read_full(
    std::int64_t stream, std::span<std::uint8_t> out) const {
  co_return co_await on_strand(
      strand_,
      [](quic::Connection q, std::int64_t id,
         std::span<std::uint8_t> out) -> asio::awaitable<support::Result<std::size_t>> {
        std::size_t used = 0;
        while (used < out.size()) {
          auto n = co_await read_here(q, id, out.subspan(used));
          if (!n) co_return n;
          if (*n == 0) break;
          used += *n;
        }
        co_return used;
      }(quic(), stream, out));
}

asio::awaitable<support::Status> Connection::flushed(std::int64_t stream) const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.flushed(stream));
}

asio::awaitable<support::Status> Connection::reset(std::int64_t stream, std::uint64_t code) const {
  // q.reset is a plain call whose result is returned at once, so a coroutine is wrapped around it;
  // written directly as an argument it would run on the caller's executor, before the switch to
  // the strand.
  co_return co_await on_strand(strand_,
                               [](quic::Connection q, std::int64_t id,
                                  std::uint64_t code) -> asio::awaitable<support::Status> {
                                 co_return q.reset(id, code);
                               }(quic(), stream, code));
}

asio::awaitable<support::Status> Connection::stop(std::int64_t stream, std::uint64_t code) const {
  co_return co_await on_strand(strand_,
                               [](quic::Connection q, std::int64_t id,
                                  std::uint64_t code) -> asio::awaitable<support::Status> {
                                 co_return q.stop(id, code);
                               }(quic(), stream, code));
}

asio::awaitable<support::Result<std::uint64_t>> Connection::stopped(std::int64_t stream) const {
  co_return co_await on_strand(
      strand_,
      [](quic::Connection q, std::int64_t id) -> asio::awaitable<support::Result<std::uint64_t>> {
        // wait_change is awaited without learning what changed, so each wake-up rechecks both
        // conditions. The stop code is tested first, so a code already known is returned even if
        // the connection has closed since. Without a stop from the peer the loop ends only when
        // the connection closes, with the close reason as the error.
        for (;;) {
          if (auto code = q.stopped_code(id)) co_return *code;
          if (auto reason = q.close_reason()) co_return support::fail(reason->to_error());
          co_await q.wait_change();
        }
      }(quic(), stream));
}

asio::awaitable<std::size_t> Connection::open_streams() const {
  co_return co_await on_strand(
      strand_, [](quic::Connection q) -> asio::awaitable<std::size_t> { co_return q.open_streams(); }(quic()));
}

asio::awaitable<std::size_t> Connection::taken_streams() const {
  co_return co_await on_strand(
      strand_, [](quic::Connection q) -> asio::awaitable<std::size_t> { co_return q.taken_streams(); }(quic()));
}

asio::awaitable<support::Status> Connection::send_datagram(std::vector<std::uint8_t> data) const {
  quic::Connection q = quic();
  co_return co_await on_strand(
      strand_,
      [](quic::Connection q, std::vector<std::uint8_t> d) -> asio::awaitable<support::Status> {
        co_return q.send_datagram(d);
      }(std::move(q), std::move(data)));
}

asio::awaitable<support::Result<std::vector<std::uint8_t>>> Connection::recv_datagram() const {
  quic::Connection q = quic();
  co_return co_await on_strand(strand_, q.recv_datagram());
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  // dispatch may run the lambda after close() has returned, so it owns a handle and its own copy
  // of reason; the caller's string_view need not last that long. Called from the strand, it can
  // run at once.
  asio::dispatch(strand_, [q = quic(), code, reason = std::string(reason)]() mutable {
    q.close(code, reason);
  });
}

std::optional<quic::CloseInfo> Connection::close_reason() const {
  return quic().close_reason();
}

// -- the completion step

support::Result<PendingCompletion> conn_from_quic_conn(quic::Connection conn,
                                                       std::shared_ptr<ConnectionHost> host) {
  // The transport's verifier accepted exactly one well-formed Ed25519 key
  // (a raw-key certificate, checked against the expected id on a dial), so
  // the only case left here is that there is none.
  std::optional<AuthenticationError> failure;
  auto remote = conn.remote_id();
  if (!remote) {
    QIV_WARN(kTarget, "no peer certificate found");
    failure = AuthenticationError::RemoteId;
  }
  const std::string alpn = conn.alpn();
  // The missing key is reported ahead of the missing ALPN: a connection with neither fails with
  // RemoteId.
  if (!failure && alpn.empty()) failure = AuthenticationError::NoAlpn;
  if (failure) {
    // On a connection that has already closed, the close reason is returned in place of the
    // authentication failure.
    if (auto reason = conn.close_reason()) return std::unexpected(connection_error(*reason));
    return std::unexpected(handshake_failure(*failure));
  }

  QIV_DEBUG("varrow::_events::conn::connected", "conn_id={} side={} remote_id={} alpn={}",
            conn.stable_id(), side_debug(conn.side()), short_id(*remote), alpn_text(alpn));
  return PendingCompletion(std::move(host),
                           std::make_shared<socket::QuicPathConnection>(std::move(conn)), alpn,
                           *remote);
}

asio::awaitable<support::Result<Connection>> finish_handshake(
    quic::Connection conn, std::shared_ptr<ConnectionHost> host) {
  if (auto hs = co_await conn.established(); !hs)
    co_return std::unexpected(connection_error(std::move(hs.error())));
  QIV_CO_TRY(auto pending, conn_from_quic_conn(std::move(conn), std::move(host)));
  co_return co_await std::move(pending).wait();
}

asio::awaitable<support::Result<Connection>> PendingCompletion::wait() && {
  auto host = std::move(host_);
  auto conn = std::move(conn_);
  auto strand = host->strand();
  // conn is passed without std::move because the Connection built below needs it too; both then
  // refer to one QuicPathConnection.
  auto rx = co_await host->register_connection(remote_id_, conn);
  auto paths = co_await rx.recv();
  if (!paths) co_return std::unexpected(connecting_internal_error());
  Connection c(HandshakeCompletedData{std::move(alpn_), remote_id_, std::move(*paths)},
               std::move(conn), strand);
  // The Connection is built before the hooks run because they receive it. The first rejection
  // closes it with that hook's code and reason and skips the remaining hooks.
  for (const auto& hook : host->hooks().inner) {
    auto outcome = co_await hook->after_handshake(c);
    if (outcome.reject) {
      quic::Connection q = c.quic();
      q.close(outcome.error_code, outcome.reason);
      co_return support::fail(ConnectingError::LocallyRejected);
    }
  }
  co_return c;
}

}  // namespace varrow::endpoint
