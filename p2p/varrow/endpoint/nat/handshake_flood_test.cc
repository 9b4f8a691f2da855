// A flood of first Initials from many source ports at an endpoint served by
// the node's accept loop, which takes every attempt at its first packet:
// the handshakes in progress stay bounded, the sources past the threshold
// get a Retry instead of state, a real client still gets in through its
// Retry while the flood's attempts run, and the count falls back to none
// once those attempts end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log.h"
#include "varrow/endpoint/nat/flood.h"
#include "varrow/endpoint/nat/lab.h"
#include "varrow/endpoint/nat/ns_thread.h"
#include "varrow/socket/socket.h"

namespace varrow::endpoint::nat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool wait_until(Pred pred, Clock::duration limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

asio::awaitable<support::Result<Spray>> open_spray(std::string ip, std::size_t ports, SocketAddr to) {
  co_return Spray::open(ip, ports, to);
}

// Dials, sends a line on a stream and reads the echo back.
asio::awaitable<support::Result<std::string>> dial_and_echo(std::string ip, EndpointAddr to) {
  QIV_CO_TRY(auto ep, co_await bind_plain(ip));
  auto conn = co_await ep.connect(std::move(to), kFloodAlpn);
  support::Result<std::string> out = support::fail("no connection");
  if (conn) {
    out = support::fail("no stream");
    if (auto id = co_await conn->open_bi()) {
      const std::string line = "hello through a Retry";
      (void)co_await conn->write_all(*id, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      (void)co_await conn->finish(*id);
      std::string got;
      std::vector<std::uint8_t> buf(256);
      for (;;) {
        auto n = co_await conn->read(*id, buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      out = got;
    }
    conn->close(0, "done");
  } else {
    out = support::fail(std::move(conn).error());
  }
  co_await ep.close();
  co_return out;
}

asio::awaitable<void> close_endpoint(Endpoint ep) { co_await ep.close(); }

TEST(HandshakeFlood, RetryPastTheThresholdKeepsHandshakesBoundedAndARealClientGetsIn) {
  support::log::install_from_env();
  auto lab = Lab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
  auto server_side = (*lab)->add_side(NatKind::None);
  auto flood_side = (*lab)->add_side(NatKind::None);
  ASSERT_TRUE(server_side && flood_side);
  auto server_thread = NsThread::start(server_side->client_ns);
  auto flood_thread = NsThread::start(flood_side->client_ns);
  ASSERT_TRUE(server_thread && flood_thread);

  auto server = (*server_thread)->call(bind_plain(server_side->client_ip));
  ASSERT_TRUE(server) << server.error().to_string();
  auto accepting = (*server_thread)->spawn(accept_like_node(*server));
  const auto at = server->bound_sockets().at(0);
  const auto& quic = server->inner()->quic_endpoint();
  const auto cfg = quic::QuicTransportConfig::endpoint_default();

  // Far more attempts than the hard cap, every one from a dial of its own.
  constexpr std::size_t kAttempts = 600, kBurst = 50;
  static_assert(kAttempts > 2 * quic::QuicTransportConfig{}.max_handshakes);
  const auto initials = first_initials(kAttempts, server->id(), at);
  auto spray = (*flood_thread)->call(open_spray(flood_side->client_ip, 64, at));
  ASSERT_TRUE(spray) << spray.error().to_string();
  auto seen = [&] {
    const auto c = quic.handshake_counts();
    return c.started + c.retries_sent + c.refused;
  };
  // In bursts the receive buffer holds, each answered before the next; a
  // server that stops keeping up ends the flood early.
  for (std::size_t sent = 0; sent < kAttempts;) {
    for (std::size_t i = 0; i < kBurst && sent < kAttempts; ++i) ASSERT_TRUE(spray->send(initials[sent++]));
    if (!wait_until([&] { return seen() >= sent; }, 30s)) {
      ADD_FAILURE() << "the server saw " << seen() << " of " << sent << " Initials";
      break;
    }
  }
  const auto flooded = quic.handshake_counts();
  EXPECT_LE(flooded.peak, cfg.max_handshakes);
  EXPECT_LE(flooded.started, cfg.retry_threshold);
  EXPECT_GE(flooded.retries_sent, kAttempts - cfg.retry_threshold);
  EXPECT_EQ(flooded.refused, 0u);
  // The flood's attempts still run: a real dial now has to show its
  // address through a Retry, and gets in.
  ASSERT_GE(flooded.in_progress, cfg.retry_threshold);
  auto echoed = (*flood_thread)->call(dial_and_echo(flood_side->client_ip, EndpointAddr(server->id(), {TransportAddr(at)})));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(*echoed, "hello through a Retry");
  EXPECT_GT(quic.handshake_counts().retries_sent, flooded.retries_sent);
  EXPECT_EQ(quic.handshake_counts().started, flooded.started + 1);

  // The attempts that never answer time out, and nothing of them stays.
  EXPECT_TRUE(wait_until([&] { return quic.handshake_counts().in_progress == 0; }, 60s))
      << quic.handshake_counts().in_progress << " handshakes still in progress";

  (*server_thread)->call(close_endpoint(*server));
  EXPECT_EQ(accepting.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace varrow::endpoint::nat
