#include "serve/features/ask_engine.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "base/devices.h"
#include "base/engine_ask.h"
#include "base/white_space.h"
#include "serve/answer/forwarded.h"
#include "serve/answer/incoming.h"
#include "serve/answer/peers.h"
#include "serve/control/request.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/asio_error.h"
#include "support/async/task_handle.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {

namespace {

namespace asio = boost::asio;
using support::async::asio_error;
using nlohmann::json;
using varrow::endpoint::Connection;
using namespace std::chrono_literals;

constexpr auto kDial = 15s;
constexpr std::uint64_t kLongestWait = 366ull * 86400;
constexpr auto kBridgeEnd = 5s;

// Carries the one connection the asking client makes; the listener closes
// as soon as it has taken it.
Task<void> bridge(asio::ip::tcp::acceptor listener, Connection connection) {
  boost::system::error_code ec;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
  listener.close(ec);
  if (!socket.is_open()) co_return;
  auto stream = co_await connection.open_bi();
  if (!stream) co_return;
  // A failure resets the asking client's connection, which tells it.
  (void)co_await pipe(std::move(connection), *stream,
                      qiv_p2p_base::engine_door::tcp_stream(std::move(socket)));
}

// The "via" of the connection's path, "?" when it has none.
std::string via_of(const Connection& connection) {
  json described = path(connection);
  if (described.is_object()) {
    auto via = described.find("via");
    if (via != described.end() && via->is_string()) return via->get<std::string>();
  }
  return "?";
}

}  // namespace

Task<support::Status> ask_engine(std::shared_ptr<Service> node, const json& request,
                                 Session& session) {
  const std::string to = request::text(request, "to");
  if (to.empty()) co_return support::fail("no device given");
  QIV_CO_TRY(auto device, qiv_p2p_base::store::find(to));
  if (!device) co_return support::fail("no such device");
  const std::string text(qiv_p2p_base::trim_white_space(request::text(request, "text")));
  if (text.empty()) co_return support::fail("nothing to ask");
  // Bounded so that the client's deadline arithmetic cannot overflow.
  const std::uint64_t wait = std::min<std::uint64_t>(request::count(request, "wait", kAskWait),
                                                     kLongestWait);

  auto dialed =
      co_await support::async::timeout(kDial, dial(node->endpoint, *device, alpn::kEngine2));
  if (!dialed) {
    if (dialed.error().is(support::CommonError::TimedOut))
      co_return support::fail(device->name + " didn't answer in 15 s");
    co_return std::unexpected(std::move(dialed.error()));
  }
  Connection connection = std::move(*dialed);

  json asked = {{"ev", "asked"},
                {"what", fmt::format("asking {}'s engine ({})\u2026", device->name,
                                     via_of(connection))}};
  auto said = co_await session.say(asked);
  if (!said) {
    connection.close(0, "");
    co_return support::Status();
  }

  boost::system::error_code ec;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener(executor);
  const asio::ip::tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  listener.open(where.protocol(), ec);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(1, ec);
  const auto bound = ec ? asio::ip::tcp::endpoint() : listener.local_endpoint(ec);
  if (ec) {
    connection.close(0, "");
    co_return std::unexpected(asio_error(ec));
  }

  auto bridging = support::async::spawn_task(node->executor, bridge(std::move(listener), connection));
  std::optional<support::Result<qiv_p2p_base::engine_ask::Answer>> answered;
  std::string broke;
  try {
    answered = co_await node->blocking(qiv_p2p_base::engine_ask::ask, bound.port(), text,
                                       std::chrono::seconds(wait));
  } catch (const std::exception& e) {
    broke = e.what();
  }
  // A device with no engine lets the dial complete and closes at once with
  // its refusal; what the ask met then is only the closed connection.
  const auto refused = connection.close_reason();
  // Closing the connection ends the bridge's streams, so its pipe ends by
  // itself; only a bridge still waiting for its one connection is stopped.
  connection.close(0, "thanks");
  auto ended = co_await support::async::timeout(kBridgeEnd, bridging.join());
  if (!ended) bridging.abort();
  if (!answered) co_return support::fail("the ask's worker failed: " + broke);
  if (!*answered) {
    if (refused && refused->remote && refused->code == 1 && refused->reason == kNoEngineReason)
      co_return support::fail(device->name + " has no engine running");
    co_return std::unexpected(std::move(answered->error()));
  }

  json done = {{"ev", "done"},
               {"asked", device->name},
               {"thread", (*answered)->thread},
               {"answer", (*answered)->text}};
  co_return co_await session.say(done);
}

Task<support::Status> ask_command(Session& session, const json& request) {
  co_return co_await ask_engine(session.node_ptr(), request, session);
}

}  // namespace qiv_p2p::serve
