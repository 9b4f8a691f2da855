/*
 * Joins streams a peer opens to TCP or engine door connections on this side. Three accept loops
 * each settle where a stream goes, connect there and leave the copying to a spawned task, so a
 * failed local connect costs one stream and not the connection. The copying is two coroutines, one
 * per direction, which share a PipeEnd: whichever sees the peer's side fail records it and resets
 * the local stream, and that makes the other direction end too. Only failures of the peer's side
 * are reported.
 */
#include "serve/answer/forwarded.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <span>
#include <vector>

#include "base/stamp.h"
#include "base/store.h"
#include "base/white_space.h"
#include "identity/access.h"
#include "serve/answer/engine_access.h"
#include "serve/endpoint_setup.h"
#include "support/async/asio_error.h"
#include "support/utf8.h"
#include "varrow/quic/error.h"

namespace qiv_p2p::serve {

namespace {

namespace asio = boost::asio;
using support::async::asio_error;
using qiv_p2p_base::engine_door::AsyncStream;
using varrow::endpoint::Connection;

using qiv_p2p_base::stamp::say;

// Both directions of one pipe: the first failure of the peer's side, and
// that the local side was reset for it.
struct PipeEnd {
  std::optional<support::Error> failure;
  bool local_reset = false;

  // Keeps the first error, since a later one may only be a consequence of it.
  void fail(support::Error error) {
    if (!failure) failure = std::move(error);
  }
  // Resetting makes the other direction's pending call on the local stream fail, so its loop ends
  // instead of waiting for good. Both directions may get here; the flag lets only the first one
  // act.
  void reset_local(AsyncStream& local) {
    if (local_reset) return;
    local_reset = true;
    local.reset();
  }
};

// Ends in one of four ways: local end of data finishes the peer's stream, a local failure resets
// it, a Stopped peer ends this direction alone, and another peer failure goes into `end` and
// resets the local side.
Task<void> local_to_peer(const Connection& connection, std::int64_t stream, AsyncStream& local,
                         PipeEnd& end) {
  std::vector<std::uint8_t> buffer(kPipeBuffer);
  for (;;) {
    auto n = co_await local.read_some(buffer);
    if (!n) {
      // The local side failed, or was reset because the peer's side did:
      // either way what was sent is not all there is.
      (void)co_await connection.reset(stream, kLocalFailed);
      co_return;
    }
    if (*n == 0) break;
    auto wrote = co_await connection.write_all(stream, std::span(buffer).first(*n));
    // The peer's side stopped reading (its service closed): what it sends
    // back still comes, so this direction just ends.
    if (!wrote && wrote.error().is(varrow::quic::StreamError::Stopped)) co_return;
    if (!wrote) {
      end.fail(std::move(wrote.error()));
      end.reset_local(local);
      co_return;
    }
  }
  (void)co_await connection.finish(stream);
}

// Mirror of local_to_peer. A failed local write is not recorded in `end`, so pipe still reports
// success for it; only failed reads from the peer count as failures.
Task<void> peer_to_local(const Connection& connection, std::int64_t stream, AsyncStream& local,
                         PipeEnd& end) {
  std::vector<std::uint8_t> buffer(kPipeBuffer);
  for (;;) {
    auto n = co_await connection.read(stream, buffer);
    if (!n) {
      end.fail(std::move(n.error()));
      end.reset_local(local);
      co_return;
    }
    if (*n == 0) break;
    // The other direction may have reset the local side while this one was suspended in the read,
    // so the bytes just read have nowhere to go.
    if (end.local_reset) {
      (void)co_await connection.stop(stream, kLocalFailed);
      co_return;
    }
    auto wrote = co_await local.write_all(std::span(buffer).first(*n));
    if (!wrote) {
      // Nobody reads what the peer still sends: ask it to stop rather than
      // leave its writes waiting on a stream this side no longer reads.
      (void)co_await connection.stop(stream, kLocalFailed);
      co_return;
    }
  }
  // Shuts down writing only: the local service may have seen the whole request and still be
  // sending its answer, which local_to_peer goes on copying.
  if (!end.local_reset) (void)local.shutdown_write();
}

// The share name: bytes up to the line feed (not kept), the stream's end,
// a read error or kShareNameLimit bytes, read as UTF-8 with invalid
// sequences replaced.
Task<std::string> read_share_name(const Connection& connection, std::int64_t stream) {
  std::string name;
  while (name.size() < kShareNameLimit) {
    std::uint8_t byte = 0;
    // One byte at a time, so nothing behind the line feed is consumed: of "web\nGET" the name
    // takes "web" and its line feed, and "GET" is left for pipe to forward.
    auto n = co_await connection.read(stream, std::span(&byte, 1));
    if (!n || *n == 0 || byte == '\n') break;
    name.push_back(static_cast<char>(byte));
  }
  co_return support::utf8_lossy(name);
}

// Takes the connection by value because it runs as a task of its own and may still be busy when
// the accept loop's frame is gone. The peer can tell the two refusals apart by code: kNotShared
// for the name, kLocalFailed for the port.
Task<void> serve_share(Connection connection, std::int64_t stream) {
  const std::string name = co_await read_share_name(connection, stream);
  auto port = shared_port(name);
  if (!port) {
    say(fmt::format("asked for {}, which isn't shared", support::debug_quoted(name)));
    co_await drop_stream(connection, stream, kNotShared);
    co_return;
  }
  auto local = co_await connect_tcp("127.0.0.1", *port);
  if (!local) {
    say(fmt::format("the shared port {} ({}) didn't answer: {}", support::debug_quoted(name), *port,
                    local.error().message()));
    co_await drop_stream(connection, stream, kLocalFailed);
    co_return;
  }
  (void)co_await pipe(std::move(connection), stream, std::move(*local));
}

// The answering side's pipes: a failure was passed on to both sides.
Task<void> pipe_quietly(Connection connection, std::int64_t stream,
                        std::unique_ptr<AsyncStream> local) {
  (void)co_await pipe(std::move(connection), stream, std::move(local));
}

}  // namespace

std::optional<std::uint16_t> shared_port_in(std::string_view table, std::string_view name) {
  std::string_view rest = table;
  // `last` is set on the entry without a comma behind it, so a table of one entry is still looked
  // at once, and an empty table yields one empty entry that is skipped.
  for (bool last = false; !last;) {
    auto comma = rest.find(',');
    last = comma == std::string_view::npos;
    std::string_view entry = rest.substr(0, comma);
    if (!last) rest.remove_prefix(comma + 1);
    auto equals = entry.find('=');
    // An entry without "=" names nothing and is passed over, so "web,web=8080" still gives 8080.
    if (equals == std::string_view::npos) continue;
    if (qiv_p2p_base::trim_white_space(entry.substr(0, equals)) != name) continue;
    auto port = parse_port(qiv_p2p_base::trim_white_space(entry.substr(equals + 1)));
    // The first entry with the name decides even when its port is bad: "web=abc,web=8080" gives
    // none, not 8080.
    if (!port) return std::nullopt;
    return *port;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> shared_port(std::string_view name) {
  auto table = qiv_p2p_base::store::env_text("QIV_P2P_SHARE");
  if (!table) return std::nullopt;
  return shared_port_in(*table, name);
}

Task<support::Status> pipe(Connection connection, std::int64_t stream,
                           std::unique_ptr<AsyncStream> local) {
  using namespace asio::experimental::awaitable_operators;
  PipeEnd end;
  // Both loops report trouble through `end` and return normally, so && waits for the two of them.
  // That keeps a half-closed pipe alive, and keeps `end` and `*local`, which both refer to, in
  // this frame until neither is running.
  co_await (local_to_peer(connection, stream, *local, end) &&
            peer_to_local(connection, stream, *local, end));
  if (end.failure) co_return std::unexpected(std::move(*end.failure));
  co_return support::Status();
}

std::optional<std::uint64_t> reset_code(const support::Error& error) {
  if (!error.is(varrow::quic::StreamError::Reset)) return std::nullopt;
  // The connection keeps the peer's code in the text: "...: error N".
  const std::string text = error.to_string();
  // Searches from the back, so an earlier ": error " in the text doesn't mislead. The digits start
  // 8 characters on, the length of that marker: "reset: error 2" gives 2. A number too large for
  // 64 bits gives none.
  const auto at = text.rfind(": error ");
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t code = 0;
  const char* first = text.data() + at + 8;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, code);
  if (ec != std::errc() || ptr == first) return std::nullopt;
  return code;
}

Task<support::Result<std::unique_ptr<AsyncStream>>> connect_tcp(std::string host,
                                                                std::uint16_t port) {
  boost::system::error_code ec;
  // Parses an address and looks up no names, so "localhost" is an error here.
  auto address = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(asio_error(ec));
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  // redirect_error puts a failed connect into `ec`; with use_awaitable alone it would be thrown.
  co_await socket.async_connect(asio::ip::tcp::endpoint(address, port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(asio_error(ec));
  std::unique_ptr<AsyncStream> local = qiv_p2p_base::engine_door::tcp_stream(std::move(socket));
  co_return local;
}

Task<void> drop_stream(const Connection& connection, std::int64_t stream, std::uint64_t code) {
  (void)co_await connection.reset(stream, code);
  (void)co_await connection.stop(stream, code);
}

Task<support::Status> answer_share(std::shared_ptr<Service> node, Connection connection,
                                   std::string) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return support::Status();
    // The share name is read inside the task, so a peer slow to send one holds up no other stream.
    node->spawn("a shared port's stream", serve_share(connection, *stream));
  }
}

Task<support::Status> answer_engine(std::shared_ptr<Service> node, Connection connection,
                                    std::string peer) {
  // The admission rule found a target a moment ago; a setting changed
  // since leaves nothing to reach.
  auto target = engine_target(peer);
  if (!target) co_return support::Status();
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return support::Status();
    auto local = co_await connect_tcp(target->ip().to_string(), target->port());
    if (!local) {
      say(fmt::format("the engine on {} didn't answer: {}", target->to_string(),
                      local.error().message()));
      co_await drop_stream(connection, *stream, kLocalFailed);
      continue;
    }
    node->spawn("an engine stream", pipe_quietly(connection, *stream, std::move(*local)));
  }
}

Task<support::Status> answer_engine_door(std::shared_ptr<Service> node, Connection connection,
                                         std::string peer) {
  // Asked again after admission, and then used for the whole connection: every stream on it
  // carries the same line.
  auto caller = co_await caller_for(*node, peer, Door::Engine);
  if (!caller) co_return support::Status();
  auto line = caller->to_line();
  if (!line) co_return std::unexpected(std::move(line.error()));
  say(fmt::format("engine door open to {} as {}", caller->from.short_form(),
                  qiv_identity::access::role_word(caller->role)));
  // A view into `line`, which must outlive the loop below.
  const std::span<const std::uint8_t> line_bytes(
      reinterpret_cast<const std::uint8_t*>(line->data()), line->size());
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return support::Status();
    auto engine = co_await qiv_p2p_base::engine_door::connect_async();
    if (!engine) {
      say(fmt::format("the engine's door didn't answer: {}", engine.error().to_string()));
      co_await drop_stream(connection, *stream, kLocalFailed);
      continue;
    }
    // Has to complete before the pipe is spawned; otherwise the peer's bytes could reach the
    // engine ahead of the line and be read in its place.
    auto wrote = co_await (*engine)->write_all(line_bytes);
    if (!wrote) {
      say(fmt::format("the engine's door didn't take the line: {}", wrote.error().message()));
      co_await drop_stream(connection, *stream, kLocalFailed);
      continue;
    }
    node->spawn("an engine door stream", pipe_quietly(connection, *stream, std::move(*engine)));
  }
}

}  // namespace qiv_p2p::serve
