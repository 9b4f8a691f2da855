#include "serve/features/forward.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/devices.h"
#include "base/stamp.h"
#include "serve/answer/forwarded.h"
#include "serve/control/request.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/asio_error.h"
#include "support/async/channel.h"
#include "support/async/select.h"
#include "support/async/timeout.h"
#include "varrow/quic/error.h"

namespace qiv_p2p::serve {

namespace {

namespace asio = boost::asio;
using support::async::asio_error;
using nlohmann::json;
using qiv_p2p_base::store::Device;
using varrow::endpoint::Connection;
using namespace std::chrono_literals;

constexpr auto kDial = 15s;
// Reasons of cut connections not yet told to the client; more are only
// logged.
constexpr std::size_t kCutsHeld = 16;

enum class Target { Share, Home, Engine };

using qiv_p2p_base::stamp::say;

using Cuts = support::async::Sender<std::string>;

// A carried connection that could not be carried, or was cut: the client
// hears why (a "cut" event), and the local connection is reset, never
// ended as if it were complete.
void tell_cut(Cuts& cuts, std::string why) {
  say("forward: " + why);
  (void)cuts.try_send(std::move(why));
}

// The reason for a pipe's failure, as the client reads it.
std::string cut_reason(const support::Error& error, std::string_view device,
                       std::string_view share) {
  auto code = reset_code(error);
  if (code == kNotShared) return fmt::format("{} doesn't share {}", device, share);
  if (code == kLocalFailed)
    return share.empty() ? fmt::format("{}'s side of the forward failed", device)
                         : fmt::format("{}'s shared {} didn't answer or failed", device, share);
  return fmt::format("the connection to {} was cut: {}", device, error.to_string());
}

Task<void> carry_pipe(Connection connection, std::int64_t stream, asio::ip::tcp::socket socket,
                      Cuts cuts, std::string device, std::string share) {
  auto piped = co_await pipe(std::move(connection), stream,
                             qiv_p2p_base::engine_door::tcp_stream(std::move(socket)));
  if (!piped) tell_cut(cuts, cut_reason(piped.error(), device, share));
}

Task<void> watch_closed(Connection connection, std::shared_ptr<std::atomic<bool>> closed) {
  co_await connection.closed();
  closed->store(true);
}

// A forward keeps a connection to the device for the TCP connections it
// carries, each on a stream of its own; the device allows 100 streams at
// once on one connection, so a forward carrying more at once keeps
// another, up to this many.
constexpr std::size_t kKeptAtMost = 8;

// What one forward keeps between the TCP connections it carries.
struct Forward {
  struct Kept {
    Connection connection;
    std::shared_ptr<std::atomic<bool>> closed;
  };

  std::shared_ptr<Service> node;
  Device device;
  Target target = Target::Engine;
  std::string share;
  Cuts cuts;

  std::vector<Kept> kept;
  // How the kept connections reach the device: "share", "home", "door"
  // or "tcp"; empty before the first.
  std::string mode;

  void keep(Connection connection) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    node->spawn("a forward's connection", watch_closed(connection, closed));
    kept.push_back({std::move(connection), std::move(closed)});
  }

  void drop(const Connection& connection) {
    std::erase_if(kept, [&](const Kept& k) { return k.connection.conn_id() == connection.conn_id(); });
  }

  void close_all() {
    for (auto& k : kept) k.connection.close(0, "bye");
    kept.clear();
  }

  // Writes the mode's line when the mode changes.
  void enter(std::string_view next, std::string_view line) {
    if (mode == next) return;
    say(line);
    mode = next;
  }

  Task<support::Result<Connection>> dial_for(std::string_view protocol) {
    co_return co_await support::async::timeout(kDial, dial(node->endpoint, device, protocol));
  }

  // A stream on one of the kept connections, without waiting for any to
  // allow one: none when none does now. A connection that fails to open
  // one for another reason is let go.
  Task<std::optional<std::pair<Connection, std::int64_t>>> stream_on_kept() {
    std::erase_if(kept, [](const Kept& k) { return k.closed->load(); });
    for (std::size_t i = 0; i < kept.size();) {
      Connection connection = kept[i].connection;
      auto stream = co_await connection.try_open_bi();
      if (stream) co_return std::pair{std::move(connection), *stream};
      if (!stream.error().is(varrow::quic::StreamError::TooManyStreams)) {
        say(fmt::format("forward to {}: {}", device.name, stream.error().to_string()));
        connection.close(0, "");
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
    co_return std::nullopt;
  }

  // A stream on a connection just kept.
  Task<std::optional<std::int64_t>> stream_on_new(const Connection& connection) {
    auto stream = co_await connection.try_open_bi();
    if (stream) co_return *stream;
    say(fmt::format("forward to {}: {}", device.name, stream.error().to_string()));
    drop(connection);
    co_return std::nullopt;
  }

  std::string full() const {
    return fmt::format("{} carries as many connections as {} connections to it may ({} each)", device.name,
                       kKeptAtMost, 100);
  }

  void start_pipe(Connection connection, std::int64_t stream, asio::ip::tcp::socket socket) {
    node->spawn("a forwarded connection",
                carry_pipe(std::move(connection), stream, std::move(socket), cuts, device.name, share));
  }

  // A connection no stream could be opened for.
  void refuse(asio::ip::tcp::socket socket, std::string why) {
    qiv_p2p_base::engine_door::tcp_stream(std::move(socket))->reset();
    tell_cut(cuts, std::move(why));
  }

  // The share and home targets: one protocol, a line naming the share first.
  Task<void> carry_plain(asio::ip::tcp::socket socket) {
    const bool to_share = target == Target::Share;
    auto got = co_await stream_on_kept();
    if (!got) {
      if (kept.size() >= kKeptAtMost) {
        refuse(std::move(socket), full());
        co_return;
      }
      auto dialed = co_await dial_for(to_share ? alpn::kShare : alpn::kHome);
      if (!dialed) {
        if (dialed.error().is(support::CommonError::TimedOut)) {
          refuse(std::move(socket), fmt::format("{} didn't answer in 15 s", device.name));
        } else if (to_share) {
          refuse(std::move(socket), fmt::format("{} didn't share {}: {}", device.name,
                                                share, dialed.error().to_string()));
        } else {
          refuse(std::move(socket), fmt::format("{}'s home door didn't open: {}",
                                                device.name, dialed.error().to_string()));
        }
        co_return;
      }
      if (to_share) {
        enter("share", fmt::format("forward: {}'s shared {}", device.name, share));
      } else {
        enter("home", fmt::format("forward: {}'s home server", device.name));
      }
      keep(*dialed);
      auto stream = co_await stream_on_new(*dialed);
      if (!stream) {
        refuse(std::move(socket), fmt::format("no stream to {} could be opened", device.name));
        co_return;
      }
      got = std::pair{std::move(*dialed), *stream};
    }
    auto& [connection, stream] = *got;
    if (to_share) {
      const std::string line = share + "\n";
      auto wrote = co_await connection.write_all(
          stream, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      if (!wrote) {
        drop(connection);
        refuse(std::move(socket), fmt::format("{} didn't take the share's name: {}",
                                              device.name, wrote.error().to_string()));
        co_return;
      }
    }
    start_pipe(std::move(connection), stream, std::move(socket));
  }

  // The engine: its identity door when the device has one, else its port.
  Task<void> carry_engine(asio::ip::tcp::socket socket) {
    if (auto got = co_await stream_on_kept()) {
      start_pipe(std::move(got->first), got->second, std::move(socket));
      co_return;
    }
    if (kept.size() >= kKeptAtMost) {
      refuse(std::move(socket), full());
      co_return;
    }
    auto door = co_await dial_for(alpn::kEngine2);
    if (door) {
      auto stream = co_await door->try_open_bi();
      if (stream) {
        enter("door", fmt::format("forward: {} through its engine's identity door", device.name));
        keep(*door);
        start_pipe(std::move(*door), *stream, std::move(socket));
        co_return;
      }
      door->close(0, "");
    }
    auto port = co_await dial_for(alpn::kEngine);
    if (!port) {
      if (port.error().is(support::CommonError::TimedOut)) {
        refuse(std::move(socket), fmt::format("{} didn't answer in 15 s", device.name));
      } else {
        refuse(std::move(socket), fmt::format("{} didn't answer: {}", device.name,
                                              port.error().to_string()));
      }
      co_return;
    }
    enter("tcp", fmt::format("forward: {} through the engine's port (no identity door there)",
                             device.name));
    keep(*port);
    auto stream = co_await stream_on_new(*port);
    if (stream) {
      start_pipe(std::move(*port), *stream, std::move(socket));
    } else {
      refuse(std::move(socket), fmt::format("no stream to {} could be opened", device.name));
    }
  }

  // Accepts one connection after another until accepting fails; each is
  // carried on a task of its own once its stream is open, and no open
  // waits for the device to allow a stream.
  Task<support::Status> serve(asio::ip::tcp::acceptor& listener) {
    for (;;) {
      boost::system::error_code ec;
      auto executor = co_await asio::this_coro::executor;
      asio::ip::tcp::socket socket(executor);
      co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(asio_error(ec));
      if (target == Target::Engine) {
        co_await carry_engine(std::move(socket));
      } else {
        co_await carry_plain(std::move(socket));
      }
    }
  }
};

// Lines the client sends meanwhile are read and let go; the end of them
// ends the forward.
Task<void> until_client_leaves(Session& session) {
  for (;;) {
    auto line = co_await session.read_line();
    if (!line || !*line) co_return;
  }
}

// Tells the client each cut connection while the forward lasts.
Task<support::Status> tell_cuts(support::async::Receiver<std::string>& cuts, Session& session) {
  for (;;) {
    auto why = co_await cuts.recv();
    if (!why) co_return support::Status();
    // Named: g++ 12 can't keep a braced list inside a co_await.
    json event;
    event["ev"] = "cut";
    event["why"] = std::move(*why);
    auto said = co_await session.say(event);
    if (!said) co_return said;
  }
}

}  // namespace

Task<support::Status> forward(std::shared_ptr<Service> node, const json& request,
                              Session& session) {
  // An empty "to" would name the first device of all: nobody asked for it.
  const std::string to = request::text(request, "to");
  if (to.empty()) co_return support::fail("no device given");
  QIV_CO_TRY(auto device, qiv_p2p_base::store::find(to));
  if (!device) co_return support::fail("no such device");

  const auto port = static_cast<std::uint16_t>(request::count(request, "port", 0) & 0xFFFF);
  auto [cuts, cut_reasons] = support::async::channel<std::string>(kCutsHeld);
  Forward fwd{.node = node, .device = std::move(*device), .cuts = std::move(cuts)};
  // The command line sends an empty share for "no share".
  fwd.share = request::text(request, "share");
  if (!fwd.share.empty()) {
    fwd.target = Target::Share;
  } else if (request::flag(request, "home")) {
    fwd.target = Target::Home;
  }

  boost::system::error_code ec;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener(executor);
  const asio::ip::tcp::endpoint where(asio::ip::address_v4::loopback(), port);
  listener.open(where.protocol(), ec);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return std::unexpected(
        asio_error(ec).context(fmt::format("can't listen on 127.0.0.1:{}", port)));
  const auto bound = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(asio_error(ec));

  json forwarding = {{"ev", "forwarding"},
                     {"to", fwd.device.name},
                     {"port", bound.port()},
                     {"url", fmt::format("http://127.0.0.1:{}/", bound.port())}};
  auto said = co_await session.say(forwarding);
  if (!said) co_return said;

  auto [left, failed, told] = co_await support::async::select(
      until_client_leaves(session), fwd.serve(listener), tell_cuts(cut_reasons, session));
  fwd.close_all();
  if (!left && failed && !*failed) co_return std::unexpected(std::move(failed->error()));
  co_return support::Status();
}

Task<support::Status> forward_command(Session& session, const json& request) {
  co_return co_await forward(session.node_ptr(), request, session);
}

}  // namespace qiv_p2p::serve
