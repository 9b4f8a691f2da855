// kind_of on the errors that real endpoints give: two connection-layer
// endpoints on the loopback addresses, and the failures a node meets when it
// dials devices and talks to them.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/failed.h"
#include "support/async/task_handle.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/endpoint/presets.h"
#include "varrow/socket/transports/udp_socket.h"
#include "varrow/testing/coroutine_test.h"

namespace qiv_p2p_base::failed {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using varrow::EndpointAddr;
using varrow::SocketAddr;
using varrow::TransportAddr;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;

constexpr const char* kAlpn = "test/1";

// Short QUIC timers: a handshake nobody answers, and the draining of the
// connections a failed handshake leaves, end in a fraction of a second.
varrow::quic::QuicTransportConfig quick_transport() {
  auto config = varrow::quic::QuicTransportConfig::endpoint_default();
  config.idle_timeout = std::chrono::milliseconds(400);
  config.initial_rtt = std::chrono::milliseconds(20);
  return config;
}

awaitable<std::optional<Endpoint>> bind_loopback() {
  auto b = varrow::endpoint::Minimal()
               .apply(varrow::endpoint::Builder::empty())
               .alpns({kAlpn})
               .transport_config(quick_transport());
  auto v4 = std::move(b).bind_addr_with_opts("127.0.0.1:0", {});
  if (!v4) co_return std::nullopt;
  auto v6 = std::move(*v4).bind_addr_with_opts("[::1]:0", {});
  if (!v6) co_return std::nullopt;
  auto ep = co_await std::move(*v6).bind();
  if (!ep) {
    ADD_FAILURE() << ep.error().to_string();
    co_return std::nullopt;
  }
  co_return std::move(*ep);
}

// `id` at 127.0.0.1 and `port`.
EndpointAddr at_port(const varrow::EndpointId& id, std::uint16_t port) {
  return EndpointAddr(id, {TransportAddr(*SocketAddr::parse("127.0.0.1:" + std::to_string(port)))});
}

// `a`'s IPv4 port, under `id`.
EndpointAddr at_loopback(const Endpoint& a, const varrow::EndpointId& id) {
  for (const SocketAddr& s : a.bound_sockets()) {
    if (s.is_v4()) return at_port(id, s.port());
  }
  ADD_FAILURE() << "no IPv4 socket";
  return EndpointAddr(id, {});
}

// A port on 127.0.0.1 where nobody listens (free when it was checked).
std::uint16_t unused_port() {
  auto s = varrow::socket::transports::UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
  if (!s) return 9;
  return (*s)->local_addr().value().port();
}

// As a node reports them: under a message of its own.
Kind kind_in_context(support::Error e) {
  return kind_of(std::move(e).context("can't reach mini"));
}

// `r` failed, with an error of kind `kind`.
template <class T>
void expect_kind(const support::Result<T>& r, Kind kind, const char* what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(kind_in_context(r.error()), kind) << what << ": " << r.error().to_string();
}

// A connected pair: `a` dialed `b`, which accepted.
struct Linked {
  Connection dialed, accepted;
};
awaitable<std::optional<Linked>> link(const Endpoint& a, const Endpoint& b) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = support::async::spawn_task(ex, a.connect(b.addr(), kAlpn));
  auto incoming = co_await b.accept().wait();
  if (!incoming) co_return std::nullopt;
  auto accepted = co_await std::move(*incoming).wait();
  auto dialed = co_await dialing.join();
  if (!accepted || !dialed) co_return std::nullopt;
  co_return Linked{std::move(*dialed), std::move(*accepted)};
}

TEST(FailedOnEndpoints, DialFailures) {
  varrow::testing::run([](asio::any_io_executor) -> awaitable<void> {
    auto a = co_await bind_loopback();
    auto b = co_await bind_loopback();
    if (!a || !b) co_return;

    // No address: nothing to dial.
    auto none = co_await a->connect(EndpointAddr(b->id(), {}), kAlpn);
    expect_kind(none, Kind::NotReachable, "no address");

    // Nobody answers at the address: the handshake times out.
    EndpointAddr nobody_addr = at_port(b->id(), unused_port());
    auto nobody = co_await a->connect(nobody_addr, kAlpn);
    expect_kind(nobody, Kind::NotReachable, "nobody at the address");

    // The handshake fails: the endpoint at the address has another key.
    auto stranger = varrow::SecretKey::generate();
    auto wrong_key = co_await a->connect(at_loopback(*b, stranger.public_key()), kAlpn);
    expect_kind(wrong_key, Kind::NotReachable, "another key");

    // Our own endpoint has closed: the dial never starts.
    co_await a->close();
    auto after_close = co_await a->connect(b->addr(), kAlpn);
    expect_kind(after_close, Kind::NotStarted, "endpoint closed");
    co_await b->close();
  });
}

TEST(FailedOnEndpoints, ClosedConnections) {
  varrow::testing::run([](asio::any_io_executor) -> awaitable<void> {
    auto a = co_await bind_loopback();
    auto b = co_await bind_loopback();
    if (!a || !b) co_return;

    // The peer's application closes with code 1: a refusal.
    auto refused = co_await link(*a, *b);
    EXPECT_TRUE(refused);
    if (refused) {
      refused->accepted.close(1, "not for you");
      auto info = co_await refused->dialed.closed();
      EXPECT_TRUE(info.application && info.remote && info.code == 1u);
      EXPECT_EQ(kind_in_context(info.to_error()), Kind::Refused) << info.to_error().to_string();
      auto stream = co_await refused->dialed.open_bi();
      expect_kind(stream, Kind::Refused, "a stream after the peer's close");
    }

    // Closed on this side: the work never started.
    auto local = co_await link(*a, *b);
    EXPECT_TRUE(local);
    if (local) {
      local->dialed.close(0, "bye");
      auto stream = co_await local->dialed.open_bi();
      expect_kind(stream, Kind::NotStarted, "a stream after our close");
    }
    co_await a->close();
    co_await b->close();
  });
}

}  // namespace
}  // namespace qiv_p2p_base::failed
