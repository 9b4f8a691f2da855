#include "serve/features/forward.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/stamp.h"
#include "serve/answer/forwarded.h"
#include "serve/control/request.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/select.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using qiv_p2p_base::store::Device;
using varrow::endpoint::Connection;
using namespace std::chrono_literals;

constexpr auto kDial = 15s;
// A door that has said nothing by then was not refused: a refusal closes
// the connection right after its handshake.
constexpr auto kDoorQuiet = 10s;
// What a door on trial keeps of the client's bytes at most; past it the
// client waits for the device's first answer.
constexpr std::size_t kTrialKeep = 1 << 20;

enum class Target { Share, Home, Engine };

void log(std::string_view line) {
  fmt::print(stderr, "{} {}\n", qiv_p2p_base::stamp::stamp(), line);
}

support::Error system_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return support::Error::from_errno(ec.value());
  return support::Error(std::error_code(ec));
}

Task<void> watch_closed(Connection connection, std::shared_ptr<std::atomic<bool>> closed) {
  co_await connection.closed();
  closed->store(true);
}

using Local = std::unique_ptr<qiv_p2p_base::engine_door::AsyncStream>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return support::as_bytes(text);
}

// A fresh connection to an engine's identity door is on trial until the
// device's first byte: a device that knows the door's protocol but has no
// door for this caller accepts the handshake and then closes the
// connection, which this side may see only after its stream opened. Until
// then what the client sends is kept, so that it can go to the engine's
// port instead. Only reads wait beside the close (a read given up loses
// nothing, a write given up half-way would); each write comes between
// the waits.
struct DoorTrial {
  std::string kept;           // every byte the client sent so far
  std::size_t sent = 0;       // how much of `kept` went to the door's stream
  bool client_ended = false;  // the client ended its side
  bool finished = false;      // and the door's stream was told so
  bool answered = false;      // the device sent bytes (in `answer`) or its end
  std::vector<std::uint8_t> answer;
};

// One read of the client's into the trial. A read given up because the
// trial's wait ended is no failure of the client's.
enum class Kept { Bytes, Failed, Stopped };

Task<Kept> keep_one(qiv_p2p_base::engine_door::AsyncStream& local, DoorTrial& trial) {
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(64 * 1024, kTrialKeep - trial.kept.size()));
  auto got = co_await local.read_some(buffer);
  if (!got) {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none ? Kept::Failed : Kept::Stopped;
  }
  if (*got == 0) trial.client_ended = true;
  trial.kept.append(reinterpret_cast<const char*>(buffer.data()), *got);
  co_return Kept::Bytes;
}

// The next read of the client's, or a wait once it ended or the trial
// holds all it keeps.
Task<Kept> keep_next(qiv_p2p_base::engine_door::AsyncStream& local, DoorTrial& trial) {
  if (trial.client_ended || trial.kept.size() >= kTrialKeep) co_await support::async::wait_forever();
  co_return co_await keep_one(local, trial);
}

// The connection's close, as a value only when it really closed.
Task<bool> door_closed(const Connection& door) {
  (void)co_await door.closed();
  co_return true;
}

// The device's first bytes, or its end of the stream.
Task<void> first_answer(const Connection& door, std::int64_t stream, DoorTrial& trial) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  auto got = co_await door.read(stream, buffer);
  // A failed read is the connection's close (the close decides) or the
  // device dropping the stream (the quiet bound lets the pipe see it).
  if (!got) co_await support::async::wait_forever();
  buffer.resize(*got);
  trial.answer = std::move(buffer);
  trial.answered = true;
}

// True once the door has been quiet for its bound; false when given up.
Task<bool> after_quiet() {
  auto quiet = co_await support::async::timeout(kDoorQuiet, support::async::wait_forever());
  co_return !quiet && quiet.error().code() == support::CommonError::TimedOut;
}

// What the trial kept and the door has not had yet, and the client's end.
Task<support::Status> send_kept(const Connection& connection, std::int64_t stream, DoorTrial& trial) {
  if (trial.sent < trial.kept.size()) {
    QIV_CO_TRY_VOID(co_await connection.write_all(stream, bytes_of(std::string_view(trial.kept).substr(trial.sent))));
    trial.sent = trial.kept.size();
  }
  if (trial.client_ended && !trial.finished) {
    QIV_CO_TRY_VOID(co_await connection.finish(stream));
    trial.finished = true;
  }
  co_return support::Status();
}

// What one forward keeps between the TCP connections it carries.
struct Forward {
  std::shared_ptr<Service> node;
  Device device;
  Target target = Target::Engine;
  std::string share;

  std::optional<Connection> kept;
  std::shared_ptr<std::atomic<bool>> kept_closed;
  // How the kept connection reaches the device: "share", "home", "door"
  // or "tcp"; empty before the first.
  std::string mode;

  bool usable() const { return kept && !kept_closed->load(); }

  void keep(Connection connection) {
    kept_closed = std::make_shared<std::atomic<bool>>(false);
    node->spawn("a forward's connection", watch_closed(connection, kept_closed));
    kept = std::move(connection);
  }

  // Writes the mode's line when the mode changes.
  void enter(std::string_view next, std::string_view line) {
    if (mode == next) return;
    log(line);
    mode = next;
  }

  Task<support::Result<Connection>> dial_for(std::string_view protocol) {
    co_return co_await support::async::timeout(kDial, dial(node->endpoint, device, protocol));
  }

  // Opens a stream on the kept connection; its failure drops it.
  Task<std::optional<std::int64_t>> open_kept() {
    auto stream = co_await kept->open_bi();
    if (stream) co_return *stream;
    log(fmt::format("forward to {}: {}", device.name, stream.error().to_string()));
    kept.reset();
    co_return std::nullopt;
  }

  void start_pipe(std::int64_t stream, asio::ip::tcp::socket socket) {
    start_pipe(stream, tcp_stream(std::move(socket)));
  }
  void start_pipe(std::int64_t stream, Local local) {
    node->spawn("a forwarded connection", pipe(*kept, stream, std::move(local)));
  }

  // The share and home targets: one protocol, a line naming the share first.
  Task<void> carry_plain(asio::ip::tcp::socket socket) {
    const bool to_share = target == Target::Share;
    if (!usable()) {
      kept.reset();
      auto dialed = co_await dial_for(to_share ? alpn::kShare : alpn::kHome);
      if (!dialed) {
        if (dialed.error().is(support::CommonError::TimedOut)) {
          log(fmt::format("forward: {} didn't answer in 15 s", device.name));
        } else if (to_share) {
          log(fmt::format("forward: {} didn't share {}: {}", device.name, share,
                          dialed.error().to_string()));
        } else {
          log(fmt::format("forward: {}'s home door didn't open: {}", device.name,
                          dialed.error().to_string()));
        }
        co_return;
      }
      if (to_share) {
        enter("share", fmt::format("forward: {}'s shared {}", device.name, share));
      } else {
        enter("home", fmt::format("forward: {}'s home server", device.name));
      }
      keep(std::move(*dialed));
    }
    auto stream = co_await open_kept();
    if (!stream) co_return;
    if (to_share) {
      const std::string line = share + "\n";
      auto wrote = co_await kept->write_all(
          *stream, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      if (!wrote) {
        kept.reset();
        co_return;
      }
    }
    start_pipe(*stream, std::move(socket));
  }

  // The engine: its identity door when the device has one, else its port.
  Task<void> carry_engine(asio::ip::tcp::socket socket) {
    if (usable()) {
      auto stream = co_await open_kept();
      if (stream) start_pipe(*stream, std::move(socket));
      co_return;
    }
    kept.reset();
    Local local = tcp_stream(std::move(socket));
    DoorTrial trial;
    auto door = co_await dial_for(alpn::kEngine2);
    if (door) {
      auto stream = co_await door->open_bi();
      if (stream) {
        // Each of the client's bytes goes on as it comes, until the device
        // answers, closes, or stays quiet.
        bool refused = false;
        for (;;) {
          auto [read, first, closed, quiet] =
              co_await support::async::select(keep_next(*local, trial), first_answer(*door, *stream, trial),
                                              door_closed(*door), after_quiet());
          (void)first;
          // The client went away during the trial: nothing to carry.
          if (read && *read == Kept::Failed) co_return;
          if (trial.answered || (quiet && *quiet)) break;
          if (closed) {
            refused = true;
            break;
          }
          // A failed write is the close, which the next wait sees.
          (void)co_await send_kept(*door, *stream, trial);
        }
        if (!refused) {
          co_await door_taken(std::move(*door), *stream, std::move(local), trial);
          co_return;
        }
      } else {
        door->close(0, "");
      }
    }
    auto port = co_await dial_for(alpn::kEngine);
    if (!port) {
      if (port.error().is(support::CommonError::TimedOut)) {
        log(fmt::format("forward: {} didn't answer in 15 s", device.name));
      } else {
        log(fmt::format("forward: {} didn't answer: {}", device.name, port.error().to_string()));
      }
      co_return;
    }
    enter("tcp", fmt::format("forward: {} through the engine's port (no identity door there)",
                             device.name));
    keep(std::move(*port));
    auto stream = co_await open_kept();
    if (!stream) co_return;
    // What the client said to the door that turned it away goes here.
    trial.sent = 0;
    trial.finished = false;
    auto sent = co_await send_kept(*kept, *stream, trial);
    if (!sent) co_return;
    start_pipe(*stream, std::move(local));
  }

  // The door took the client: what the trial held back goes on, then the
  // pipe carries the rest.
  Task<void> door_taken(Connection door, std::int64_t stream, Local local, DoorTrial& trial) {
    auto sent = co_await send_kept(door, stream, trial);
    if (!sent) co_return;
    if (!trial.answer.empty()) {
      auto wrote = co_await local->write_all(trial.answer);
      if (!wrote) co_return;
    }
    enter("door", fmt::format("forward: {} through its engine's identity door", device.name));
    keep(std::move(door));
    start_pipe(stream, std::move(local));
  }

  // Accepts and carries one connection at a time until accepting fails.
  Task<support::Status> serve(asio::ip::tcp::acceptor& listener) {
    for (;;) {
      boost::system::error_code ec;
      auto executor = co_await asio::this_coro::executor;
      asio::ip::tcp::socket socket(executor);
      co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(system_error(ec));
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

}  // namespace

Task<support::Status> forward(std::shared_ptr<Service> node, const json& request,
                              Session& session) {
  // An empty "to" would name the first device of all: nobody asked for it.
  const std::string to = request::text(request, "to");
  if (to.empty()) co_return support::fail("no device given");
  auto device = qiv_p2p_base::store::find(to);
  if (!device) co_return support::fail("no such device");

  const auto port = static_cast<std::uint16_t>(request::count(request, "port", 0) & 0xFFFF);
  Forward fwd{.node = node, .device = std::move(*device)};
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
        system_error(ec).context(fmt::format("can't listen on 127.0.0.1:{}", port)));
  const auto bound = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(system_error(ec));

  json forwarding = {{"ev", "forwarding"},
                     {"to", fwd.device.name},
                     {"port", bound.port()},
                     {"url", fmt::format("http://127.0.0.1:{}/", bound.port())}};
  auto said = co_await session.say(forwarding);
  if (!said) co_return said;

  auto [left, failed] =
      co_await support::async::select(until_client_leaves(session), fwd.serve(listener));
  if (fwd.kept) fwd.kept->close(0, "bye");
  if (!left && failed && !*failed) co_return std::unexpected(std::move(failed->error()));
  co_return support::Status();
}

Task<support::Status> forward_command(Session& session, const json& request) {
  co_return co_await forward(session.node_ptr(), request, session);
}

}  // namespace qiv_p2p::serve
