#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "support/async/testing/run.h"
#include "varrow/socket/transports/relay/client.h"
#include "varrow/socket/transports/relay/testing/test_relay_server.h"
#include "varrow/socket/transports/transports.h"

namespace varrow::socket::transports {
namespace {

ip::Config v4(Ipv4Bytes a, std::uint8_t prefix, std::uint16_t port, bool required, bool is_default) {
  return ip::Config{{IpAddr::v4(a), prefix}, 0, port, required, is_default};
}
ip::Config v6(Ipv6Bytes a, std::uint8_t prefix, std::uint32_t scope, bool required, bool is_default) {
  return ip::Config{{IpAddr::v6(a), prefix}, scope, 0, required, is_default};
}

TEST(Transports, PresetsAndUserDefinedDefaults) {
  auto metrics = std::make_shared<SocketMetrics>();
  auto presets = default_transport_configs();
  auto t = Transports::bind(presets, metrics).value();
  EXPECT_EQ(t.ip().v4.size(), 1u);
  EXPECT_LE(t.ip().v6.size(), 1u);  // IPv6 is not required
  EXPECT_EQ(t.ip_bind_addrs()[0].to_string(), "0.0.0.0:0");
  EXPECT_FALSE(t.ip().default_v4_index);

  // A user-defined IPv4 default replaces the IPv4 preset; a non-default one
  // is bound beside the presets.
  auto with_default = presets;
  with_default.push_back({v4({127, 0, 0, 1}, 0, 0, true, true), true});
  auto d = Transports::bind(with_default, metrics).value();
  ASSERT_EQ(d.ip().v4.size(), 1u);
  EXPECT_EQ(d.ip().v4[0]->config().ip_net.addr, IpAddr::v4({127, 0, 0, 1}));
  EXPECT_EQ(d.ip().default_v4_index, 0u);
  auto beside = presets;
  beside.push_back({v4({127, 0, 0, 1}, 8, 0, true, false), true});
  auto b = Transports::bind(beside, metrics).value();
  ASSERT_EQ(b.ip().v4.size(), 2u);
  EXPECT_EQ(b.ip().v4[0]->config().ip_net.prefix, 8);  // the narrow network sorts first

  // The local address list: IPv4 sockets, then IPv6, as transport addresses.
  auto addrs = b.local_addrs_watch().get();
  ASSERT_EQ(addrs.size(), b.ip().v4.size() + b.ip().v6.size());
  EXPECT_TRUE(addrs[0].is_ip() && addrs[0].ip().is_v4());
}

TEST(Transports, BindFailures) {
  auto metrics = std::make_shared<SocketMetrics>();
  // 192.0.2.1 (TEST-NET-1) is on no interface here.
  auto missing = v4({192, 0, 2, 1}, 32, 0, true, false);
  auto r = Transports::bind({{missing, true}}, metrics);
  ASSERT_FALSE(r);
  missing.is_required = false;
  auto skipped = Transports::bind({{missing, true}, {v4({127, 0, 0, 1}, 32, 0, true, false), true}}, metrics).value();
  EXPECT_EQ(skipped.ip().v4.size(), 1u);
  auto two_defaults = Transports::bind(
      {{v4({127, 0, 0, 1}, 32, 0, true, true), true}, {v4({127, 0, 0, 2}, 32, 0, true, true), true}}, metrics);
  ASSERT_FALSE(two_defaults);
  EXPECT_EQ(two_defaults.error().to_string(), "can only have a single IPv4 default transport");
  // A second default that fails to bind (and is not required) is no conflict.
  auto one = Transports::bind({{v4({127, 0, 0, 1}, 32, 0, true, true), true}, {v4({192, 0, 2, 1}, 32, 0, false, true), true}},
                              metrics);
  EXPECT_TRUE(one);
}

TEST(IpSender, ChoosingASocket) {
  auto any = ip::IpSender(v4({0, 0, 0, 0}, 0, 0, true, false), nullptr, nullptr);
  auto ten = ip::IpSender(v4({10, 0, 0, 0}, 8, 5000, true, false), nullptr, nullptr);
  auto exact = ip::IpSender(v4({192, 168, 1, 10}, 32, 0, true, false), nullptr, nullptr);
  const auto d1 = SocketAddr::v4({10, 1, 2, 3}, 1), d2 = SocketAddr::v4({192, 0, 2, 1}, 1);
  EXPECT_TRUE(ten.is_valid_send_addr(std::nullopt, d1));
  EXPECT_FALSE(ten.is_valid_send_addr(std::nullopt, d2));
  EXPECT_TRUE(any.is_valid_send_addr(std::nullopt, d2));
  // With a source, only the source counts.
  const auto src = IpAddr::v4({192, 168, 1, 10});
  EXPECT_TRUE(exact.is_valid_send_addr(src, d2));
  EXPECT_TRUE(any.is_valid_send_addr(src, d2));
  EXPECT_FALSE(exact.is_valid_send_addr(IpAddr::v4({192, 168, 1, 11}), d1));
  // Another family is never valid.
  EXPECT_FALSE(any.is_valid_send_addr(std::nullopt, SocketAddr::v6(Ipv6Bytes{}, 1)));
  // A link-local destination goes by scope id.
  Ipv6Bytes ll{0xfe, 0x80};
  ll[15] = 1;
  Ipv6Bytes doc{0x20, 0x01, 0x0d, 0xb8};
  auto scoped = ip::IpSender(v6(doc, 32, 4, false, false), nullptr, nullptr);
  EXPECT_TRUE(scoped.is_valid_send_addr(std::nullopt, SocketAddr::v6(ll, 1, 0, 4)));
  EXPECT_FALSE(scoped.is_valid_send_addr(std::nullopt, SocketAddr::v6(ll, 1, 0, 5)));
}

TEST(IpTransport, ReceiveSendMetricsAndRebind) {
  auto metrics = std::make_shared<SocketMetrics>();
  auto t = Transports::bind({{v4({127, 0, 0, 1}, 32, 0, true, false), true}}, metrics).value();
  auto& tr = *t.ip().v4[0];
  const auto local = tr.local_addr();
  auto sender = t.create_sender();
  // Send to ourselves through the transport set, as a plain IP path.
  std::vector<std::uint8_t> payload(1200, 0x42);
  Transmit tx{payload, std::nullopt, std::nullopt};
  ASSERT_TRUE(sender.poll_send(FourTuple::ip(local), tx).value());
  EXPECT_EQ(metrics->send_ipv4.get(), 1200u);
  std::vector<std::uint8_t> storage(2048);
  std::vector<std::span<std::uint8_t>> bufs{std::span(storage)};
  std::vector<RecvMeta> metas(1);
  std::vector<RecvInfo> infos(1);
  std::optional<std::size_t> n;
  for (int i = 0; i < 100 && !n; ++i) n = tr.poll_recv(bufs, metas, infos).value();
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(metas[0].len, 1200u);
  EXPECT_EQ(metas[0].source.to_string(), "[::ffff:127.0.0.1]:" + std::to_string(local.port()));
  EXPECT_EQ(infos[0].remote, Addr::from(local));
  // A path to an address no socket serves is dropped but reported sent.
  EXPECT_TRUE(sender.poll_send(FourTuple::ip(SocketAddr::v6(Ipv6Bytes{0x20, 0x01}, 9)), tx).value());
  EXPECT_EQ(metrics->send_ipv6.get(), 0u);

  auto watch = t.local_addrs_watch();
  auto changes = t.create_network_change_sender();
  ASSERT_TRUE(changes.rebind());
  EXPECT_TRUE(tr.local_addr().is_v4());
  EXPECT_EQ(watch.get()[0], Addr::from(tr.local_addr()));
}

}  // namespace
}  // namespace varrow::socket::transports

namespace varrow::socket::transports {
namespace {

TEST(Transports, ReceivePassesAndLocalAddress) {
  auto metrics = std::make_shared<SocketMetrics>();
  std::vector<std::uint8_t> storage(32 * 2048);
  std::vector<std::span<std::uint8_t>> bufs;
  for (int i = 0; i < 32; ++i) bufs.emplace_back(storage.data() + i * 2048, 2048);
  std::vector<RecvMeta> metas(32);

  // No transport at all: every pass fails; the eighth is fatal.
  auto none = Transports::bind({}, metrics).value();
  for (int pass = 1; pass <= 7; ++pass) EXPECT_EQ(none.poll_recv(bufs, metas).value(), 0u) << pass;
  auto fatal = none.poll_recv(bufs, metas);
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().to_string(), "All transports failed to receive");
  EXPECT_EQ(none.local_addr().error().to_string(), "no valid address available");

  // One IPv4 socket: nothing waiting is pending; a datagram comes back with
  // its transport source in the receive infos.
  auto one = Transports::bind({{ip::Config{{IpAddr::v4({127, 0, 0, 1}), 32}, 0, 0, true, false}, true}}, metrics).value();
  EXPECT_FALSE(one.poll_recv(bufs, metas).value());
  const auto local = one.ip().v4[0]->local_addr();
  auto mapped = one.local_addr().value();
  EXPECT_EQ(mapped.to_string(), "[::ffff:127.0.0.1]:" + std::to_string(local.port()));
  std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(one.create_sender().poll_send(FourTuple::ip(local), Transmit{hello, std::nullopt, std::nullopt}).value());
  std::optional<std::size_t> n;
  for (int i = 0; i < 100 && !n; ++i) n = one.poll_recv(bufs, metas).value();
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(one.recv_infos()[0].remote, Addr::from(local));
}

}  // namespace
}  // namespace varrow::socket::transports

namespace varrow::socket::transports {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits (polling, up to `bound`) until `f` holds, letting the actors run.
template <class F>
asio::awaitable<bool> until(F f, std::chrono::milliseconds bound = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await support::async::testing::sleep_for(5ms);
  }
  co_return true;
}

// A relay transport in the set: its home relay joins the local addresses,
// relayed transmits go out through it, and receive passes alternate which
// end of the set goes first (the relay on the first pass).
TEST(Transports, ARelayTransportJoinsTheSet) {
  relay::testing::TestRelayServer server;
  const auto key = SecretKey::generate();
  auto metrics = std::make_shared<SocketMetrics>();
  support::async::testing::run([&]() -> asio::awaitable<void> {
    relay::Config config{.secret_key = key, .relay_map = RelayMap()};
    support::async::CancellationToken cancel;
    auto map = RelayMap::from_configs({RelayConfig{server.url(), std::nullopt, std::nullopt}});
    auto bound = Transports::bind({{v4({127, 0, 0, 1}, 32, 0, true, false), true}}, metrics, {map},
                                  RelaySetup{config, cancel});
    CO_ASSERT_TRUE(bound.has_value());
    auto& t = *bound;
    const auto ip_local = t.ip().v4[0]->local_addr();
    EXPECT_EQ(t.local_addrs_watch().get(), std::vector<Addr>{Addr::from(ip_local)});
    EXPECT_EQ(t.local_addr().value(), SocketAddr::parse("[::ffff:127.0.0.1]:" + std::to_string(ip_local.port())).value());

    // A report names the relay: it is home at once, connected soon after.
    auto changes = t.create_network_change_sender();
    changes.on_network_change(relay::NetworkChange{server.url()});
    const std::vector<Addr> with_relay{Addr::from(ip_local), Addr::relay(server.url(), key.public_key())};
    CO_ASSERT_TRUE(co_await until([&] { return t.local_addrs_watch().get() == with_relay; }));
    EXPECT_EQ(t.local_addr().value(), placeholder_local_addr());
    CO_ASSERT_TRUE(co_await until([&] { return server.is_connected(key.public_key()); }));
    EXPECT_EQ(t.home_relay_watch().get().size(), 1u);

    // A peer on the relay sends us a batch and we send it one back.
    const auto peer_key = SecretKey::generate();
    relay::ClientBuilder peer_builder{server.url(), peer_key, std::nullopt, nullptr, nullptr};
    auto peer = co_await relay::RelayClient::connect(std::move(peer_builder));
    CO_ASSERT_TRUE(peer.has_value());
    std::vector<relay::Frame> out;
    out.emplace_back(relay::frame::SendDatagrams{key.public_key(), Datagrams{{7, 7, 7}, std::nullopt, std::nullopt}});
    CO_ASSERT_TRUE((co_await peer->sink().send(std::move(out))).has_value());
    co_await t.relay()[0]->recv_ready();
    CO_ASSERT_TRUE(t.relay()[0]->has_pending());
    std::vector<std::uint8_t> hello = {1, 2, 3};
    auto sender = t.create_sender();
    CO_ASSERT_TRUE(sender.poll_send(FourTuple::ip(ip_local), Transmit{hello, std::nullopt, std::nullopt}).value());
    co_await support::async::testing::sleep_for(20ms);  // the UDP datagram is waiting too

    std::vector<std::uint8_t> storage(32 * 2048);
    std::vector<std::span<std::uint8_t>> bufs;
    for (int i = 0; i < 32; ++i) bufs.emplace_back(storage.data() + i * 2048, 2048);
    std::vector<RecvMeta> metas(32);
    EXPECT_EQ(t.poll_recv(bufs, metas).value(), 1u);
    EXPECT_EQ(t.recv_infos()[0].remote, Addr::relay(server.url(), peer_key.public_key()));
    EXPECT_EQ(metas[0].len, 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(bufs[0].begin(), bufs[0].begin() + 3), (std::vector<std::uint8_t>{7, 7, 7}));
    // The relay lent its own bytes: the next pass gets our buffers again.
    for (int i = 0; i < 32; ++i) bufs[i] = std::span(storage.data() + i * 2048, 2048);
    EXPECT_EQ(t.poll_recv(bufs, metas).value(), 1u);
    EXPECT_EQ(t.recv_infos()[0].remote, Addr::from(ip_local));

    std::vector<std::uint8_t> back = {9, 8};
    CO_ASSERT_TRUE(sender.poll_send(FourTuple::relay(server.url(), peer_key.public_key()),
                                    Transmit{back, std::nullopt, std::nullopt}).value());
    auto got = co_await peer->frames().recv();
    CO_ASSERT_TRUE(got && *got);
    auto* d = std::get_if<relay::frame::RecvDatagrams>(&**got);
    CO_ASSERT_TRUE(d != nullptr);
    EXPECT_EQ(d->peer, key.public_key());
    EXPECT_EQ(d->datagrams.contents, back);
    cancel.cancel();
    co_await support::async::testing::sleep_for(50ms);
  }());
}

// With no IP socket a relay transport still gives QUIC a local address.
TEST(Transports, RelaysAloneHaveThePlaceholderAddress) {
  support::async::testing::run([&]() -> asio::awaitable<void> {
    support::async::CancellationToken cancel;
    relay::Config config{.secret_key = SecretKey::generate(), .relay_map = RelayMap()};
    auto t = Transports::bind({}, std::make_shared<SocketMetrics>(), {RelayMap()}, RelaySetup{config, cancel});
    CO_ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->local_addr().value().to_string(), "[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345");
    cancel.cancel();
    co_await support::async::testing::sleep_for(20ms);
  }());
}

}  // namespace
}  // namespace varrow::socket::transports
