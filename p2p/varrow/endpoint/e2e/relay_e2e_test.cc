// Two endpoints that share no direct address (relays only, no UDP socket)
// and know only each other's id and the relay's URL meet through a relay
// server over TLS: streams both ways, every byte checked.
#include <thread>

#include "support/async/testing/run.h"
#include "varrow/endpoint/e2e/fixture.h"
#include "varrow/socket/socket.h"
#include "varrow/socket/transports/relay/testing/test_relay_server.h"

namespace varrow::endpoint::e2e {
namespace {

using socket::transports::RelayConnected;
using socket::transports::relay::testing::TestRelayServer;

awaitable<support::Result<Endpoint>> bind_relay_only(const TestRelayServer& relay, EndpointOptions o) {
  auto cfg = quic::QuicTransportConfig::endpoint_default();
  cfg.idle_timeout = 5s;
  auto map = RelayMap::from_configs({RelayConfig{relay.url(), std::nullopt, std::nullopt}});
  socket::transports::relay::CaRootsConfig roots;
  roots.extra_roots_pem.push_back(relay.ca_pem());
  auto b = Minimal()
               .apply(Builder::empty())
               .alpns(o.alpns)
               .transport_config(cfg)
               .relay_mode(RelayMode::custom(map))
               .ca_roots_config(roots)
               .clear_ip_transports();
  co_return co_await std::move(b).bind();
}

std::string pattern(std::size_t n, std::uint8_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Accepts one connection, echoes its first stream, then sends the dialer a
// stream of its own.
awaitable<support::Status> serve(Endpoint ep, std::string to_send) {
  auto in = co_await ep.accept().wait();
  if (!in) co_return support::fail("no attempt");
  auto conn = co_await std::move(*in).wait();
  if (!conn) co_return std::unexpected(conn.error());
  auto id = co_await conn->accept_bi();
  if (!id) co_return std::unexpected(id.error());
  auto data = co_await read_all(*conn, *id);
  QIV_CO_TRY_VOID(co_await conn->write_all(*id, bytes(data)));
  QIV_CO_TRY_VOID(co_await conn->finish(*id));
  auto mine = co_await conn->open_bi();
  if (!mine) co_return std::unexpected(mine.error());
  QIV_CO_TRY_VOID(co_await conn->write_all(*mine, bytes(to_send)));
  QIV_CO_TRY_VOID(co_await conn->finish(*mine));
  (void)co_await conn->closed();
  co_return support::Status{};
}

TEST(RelayE2E, EndpointsWithOnlyARelayInCommonExchangeStreamsBothWays) {
  TestRelayServer relay({.tls = true});
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto a = (co_await bind_relay_only(relay, accepting())).value();
    auto b = (co_await bind_relay_only(relay, dialing())).value();
    EXPECT_TRUE(a.bound_sockets().empty());
    // a's first network report finds the relay (its HTTPS probe) and makes
    // it the home relay; a's address then names it.
    auto home = a.home_relay();
    for (int i = 0; i < 400 && !(home.get() && std::holds_alternative<RelayConnected>(home.get()->state)); ++i)
      co_await sleep_for(10ms);
    CO_ASSERT_TRUE(home.get() && std::holds_alternative<RelayConnected>(home.get()->state));
    EXPECT_EQ(a.addr().addrs, (std::set<TransportAddr>{TransportAddr(relay.url())}));

    const auto from_a = pattern(300 * 1024, 7), from_b = pattern(1024 * 1024, 3);
    auto serving = support::async::spawn_task(ex, serve(a, from_a));
    const EndpointAddr to_a(a.id(), {TransportAddr(relay.url())});
    auto conn = co_await b.connect(to_a, kEcho);
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->remote_id(), a.id());
    EXPECT_EQ(co_await ask(*conn, from_b), from_b);
    auto theirs = co_await conn->accept_bi();
    CO_ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(co_await read_all(*conn, *theirs), from_a);
    // Neither has a UDP socket: everything went through the relay.
    EXPECT_EQ(relay.clients(), 2u);
    EXPECT_TRUE(b.bound_sockets().empty());

    conn->close(0, "bye");
    auto served = co_await serving.join();
    EXPECT_TRUE(served.has_value()) << served.error().to_string();
    co_await b.close();
    co_await a.close();
  }, std::chrono::seconds(30));
}

// Dropped without a close while its relay connection lives, an endpoint
// neither holds up its event loop for the relay's shutdown bound nor hears
// from the relay thread after the loop is gone: the relay connection then
// ends (the server drops it), which once woke watchers on the dead loop.
TEST(RelayE2E, AnEndpointDroppedWithALiveRelayConnectionAndNoClose) {
  TestRelayServer relay({.tls = true});
  // The relay leaves the connection's TLS close unanswered, so that its
  // end waits for the relay's shutdown bound.
  relay.set_hold_on_close(true);
  std::chrono::steady_clock::duration drop_took{}, longest_gap{};
  run([&](asio::any_io_executor) -> awaitable<void> {
    auto a = (co_await bind_relay_only(relay, accepting())).value();
    auto home = a.home_relay();
    for (int i = 0; i < 400 && !(home.get() && std::holds_alternative<RelayConnected>(home.get()->state)); ++i)
      co_await sleep_for(10ms);
    CO_ASSERT_TRUE(home.get() && std::holds_alternative<RelayConnected>(home.get()->state));
    const auto start = std::chrono::steady_clock::now();
    { auto dropped = std::move(a); }
    drop_took = std::chrono::steady_clock::now() - start;
    // The loop keeps turning while what the endpoint left behind ends.
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      co_await sleep_for(10ms);
      const auto now = std::chrono::steady_clock::now();
      longest_gap = std::max(longest_gap, now - last);
      last = now;
    }
  });
  relay.drop_all();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(drop_took, 500ms);
  EXPECT_LT(longest_gap, 500ms);
}

}  // namespace
}  // namespace varrow::endpoint::e2e
