#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/blake3.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/mapped_addr.h"
#include "varrow/socket/transports/quic_socket.h"
#include "varrow/tls/name.h"
#include "varrow/tls/session.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::quic {
namespace {

using asio::awaitable;

using varrow::testing::Keys;
using varrow::testing::run;

awaitable<void> body_1(asio::any_io_executor ex, Keys& k, bool v6);
awaitable<void> body_2(asio::any_io_executor ex, Keys& k, bool v6);

UdpEndpoint loopback(bool v6) {
  return v6 ? UdpEndpoint(asio::ip::address_v6::loopback(), 0) : UdpEndpoint(asio::ip::address_v4::loopback(), 0);
}

std::string ip_literal() { return "127.0.0.1"; }
std::string dns_literal() { return "example.com"; }

// The full 1 GiB runs in bench-quic; under the sanitizers the test moves 64 MiB.
constexpr std::size_t kTotal = 64u << 20;

std::vector<UdpEndpoint> only(bool v6) { return std::vector<UdpEndpoint>(1, loopback(v6)); }
std::vector<UdpEndpoint> both() {
  std::vector<UdpEndpoint> v;
  v.push_back(loopback(false));
  v.push_back(loopback(true));
  return v;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::size_t offset = 0) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>((offset + i) * 131 + ((offset + i) >> 12));
  return p;
}

// -- handshakes

struct HandshakeCase {
  const char* name;
  enum class Fault { None, ExpectOtherKey, CannotSign, AlpnMismatch, SmallOrder } fault;
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

awaitable<void> handshake_case(asio::any_io_executor ex, HandshakeCase c, Keys& k, tls::ServerConfig server_cfg,
                               tls::ClientConfig client_cfg, EndpointId expected) {
    auto cfg = QuicTransportConfig::endpoint_default();
    auto server = Endpoint::bind(ex, only(false), cfg, server_cfg).value();
    auto client = Endpoint::bind(ex, only(false), cfg, std::nullopt).value();
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = co_await client->connect(client_cfg, server->local_addrs()[0], tls::name::encode(expected));
    if (c.fault == HandshakeCase::Fault::None) {
      EXPECT_TRUE(conn) << conn.error().to_string();
      if (!conn) co_return;
      auto in = co_await server->accept();
      EXPECT_TRUE(in);
      EXPECT_EQ(conn->remote_id(), k.server.public_key());
      EXPECT_EQ(in->remote_id(), k.client.public_key());
      EXPECT_EQ(conn->alpn(), "test/1");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
      co_return;
    }
    EXPECT_FALSE(conn);
    if (conn) co_return;
    const auto* link = conn.error().find(connection_error_category());
    EXPECT_NE(link, nullptr) << conn.error().to_string();
    if (!link) co_return;
    EXPECT_EQ(connection_error_category().kind_of(link->code.value()), support::FailKind::NotReachable);
    switch (c.fault) {
      case HandshakeCase::Fault::ExpectOtherKey:
      case HandshakeCase::Fault::CannotSign:
        // Refused by our own verifier (another key), or by GnuTLS's
        // signature check (the key does not match the signer).
        EXPECT_EQ(link->code, std::error_code(ConnectionError::TransportError)) << conn.error().to_string();
        if (c.fault == HandshakeCase::Fault::ExpectOtherKey) {
          EXPECT_NE(conn.error().to_string().find("UnknownIssuer"), std::string::npos) << conn.error().to_string();
        }
        break;
      case HandshakeCase::Fault::SmallOrder:
        // GnuTLS's own signature check or our point check refuses it first:
        // either way a TLS alert ends the handshake.
        EXPECT_EQ(link->code, std::error_code(ConnectionError::TransportError)) << conn.error().to_string();
        EXPECT_NE(conn.error().to_string().find("code 0x1"), std::string::npos) << conn.error().to_string();
        break;
      case HandshakeCase::Fault::AlpnMismatch:
        // The server refuses with the no_application_protocol alert (120).
        EXPECT_EQ(link->code, std::error_code(ConnectionError::ConnectionClosed)) << conn.error().to_string();
        EXPECT_NE(conn.error().to_string().find("0x178"), std::string::npos) << conn.error().to_string();
        break;
      default: break;
    }
}


TEST_P(Handshake, EndsAsExpected) {
  const auto c = GetParam();
  Keys k;
  auto server_cfg = k.server_config();
  auto other = SecretKey::generate();
  std::array<std::uint8_t, 32> small_order{};
  small_order[0] = 1;  // the identity point
  if (c.fault == HandshakeCase::Fault::CannotSign) {
    server_cfg.creds = tls::make_credentials(k.server, *tls::CryptoProvider::default_provider(), other.public_key().bytes()).value();
  } else if (c.fault == HandshakeCase::Fault::SmallOrder) {
    server_cfg.creds = tls::make_credentials(k.server, *tls::CryptoProvider::default_provider(), small_order).value();
  }
  auto client_cfg = k.client_config(c.fault == HandshakeCase::Fault::AlpnMismatch ? std::vector<std::string>{"other/1"}
                                                                                    : std::vector<std::string>{"test/1"});
  EndpointId expected = k.server.public_key();
  if (c.fault == HandshakeCase::Fault::ExpectOtherKey || c.fault == HandshakeCase::Fault::CannotSign) {
    expected = c.fault == HandshakeCase::Fault::CannotSign ? other.public_key() : SecretKey::generate().public_key();
  }
  run([&](asio::any_io_executor ex) { return handshake_case(ex, c, k, server_cfg, client_cfg, expected); });
}

INSTANTIATE_TEST_SUITE_P(Loopback, Handshake,
                         ::testing::Values(HandshakeCase{"correct", HandshakeCase::Fault::None},
                                           HandshakeCase{"expects_other_key", HandshakeCase::Fault::ExpectOtherKey},
                                           HandshakeCase{"cannot_sign", HandshakeCase::Fault::CannotSign},
                                           HandshakeCase{"alpn_mismatch", HandshakeCase::Fault::AlpnMismatch},
                                           HandshakeCase{"small_order", HandshakeCase::Fault::SmallOrder}),
                         [](const auto& info) { return std::string(info.param.name); });

// GnuTLS holds at most eight protocols in one session; a server offering
// more still agrees on each of them and still refuses one it does not offer.
awaitable<void> many_protocols(asio::any_io_executor ex, Keys& k, std::vector<std::string> offered,
                               std::vector<std::string> asked) {
  auto cfg = QuicTransportConfig::endpoint_default();
  auto server = Endpoint::bind(ex, only(false), cfg, k.server_config(offered)).value();
  auto client = Endpoint::bind(ex, only(false), cfg, std::nullopt).value();
  for (const auto& want : asked) {
    auto conn = co_await client->connect(k.client_config(std::vector<std::string>(1, want)),
                                         server->local_addrs()[0], tls::name::encode(k.server.public_key()));
    const bool known = std::find(offered.begin(), offered.end(), want) != offered.end();
    EXPECT_EQ(conn.has_value(), known) << want;
    if (!conn) {
      EXPECT_NE(conn.error().to_string().find("0x178"), std::string::npos) << conn.error().to_string();
      continue;
    }
    auto in = co_await server->accept();
    EXPECT_TRUE(in);
    if (in) {
      EXPECT_EQ(in->alpn(), want);
    }
    EXPECT_EQ(conn->alpn(), want);
  }
}

TEST(Handshake, MoreThanEightProtocols) {
  Keys k;
  std::vector<std::string> offered;
  for (int i = 0; i < 18; ++i) offered.push_back("many/" + std::to_string(i));
  const std::vector<std::string> asked = {"many/0", "many/8", "many/17", "many/18"};
  run([&](asio::any_io_executor ex) { return many_protocols(ex, k, offered, asked); });
}

TEST(Handshake, ServerNameMustNameAnEndpoint) {
  Keys k;
  run([&](asio::any_io_executor ex) { return body_1(ex, k, false); });
}

// Resumption skips the verify callback; the client still compares the key.
TEST(Handshake, ResumedSessionKeyIsChecked) {
  Keys k;
  run([&](asio::any_io_executor ex) { return body_2(ex, k, false); });
}

// -- one connection over real UDP

struct Pair {
  std::shared_ptr<Endpoint> server, client;
  Connection c, s;
};

// A server and a client bound on `addrs`, and one connection between them
// over the server's first address.
awaitable<Pair> connect_pair(asio::any_io_executor ex, const Keys& k, std::vector<UdpEndpoint> addrs,
                             QuicTransportConfig cfg) {
  Pair p;
  p.server = Endpoint::bind(ex, addrs, cfg, k.server_config()).value();
  p.client = Endpoint::bind(ex, addrs, cfg, std::nullopt).value();
  auto c = co_await p.client->connect(k.client_config(), p.server->local_addrs()[0],
                                      tls::name::encode(k.server.public_key()));
  EXPECT_TRUE(c) << c.error().to_string();
  p.c = std::move(c).value();
  p.s = (co_await p.server->accept()).value();
  co_return p;
}

awaitable<Pair> connect_pair(asio::any_io_executor ex, const Keys& k, bool v6, QuicTransportConfig cfg) {
  return connect_pair(std::move(ex), k, only(v6), std::move(cfg));
}

awaitable<void> body_1(asio::any_io_executor ex, Keys& k, bool v6) {
  (void)v6;
    auto client = Endpoint::bind(ex, only(false), QuicTransportConfig{}, std::nullopt).value();
    const UdpEndpoint nowhere(asio::ip::address_v4::loopback(), 9);
    const std::string ip_name = ip_literal(), dns_name = dns_literal();
    auto r1 = co_await client->connect(k.client_config(), nowhere, ip_name);
    EXPECT_TRUE(r1.error().is(tls::VerifyError::UnsupportedNameType));
    auto r2 = co_await client->connect(k.client_config(), nowhere, dns_name);
    EXPECT_TRUE(r2.error().is(tls::VerifyError::NotValidForName));
  }

awaitable<void> body_2(asio::any_io_executor ex, Keys& k, bool v6) {
  (void)v6;
    auto cfg = QuicTransportConfig::endpoint_default();
    auto server = Endpoint::bind(ex, only(false), cfg, k.server_config()).value();
    auto client = Endpoint::bind(ex, only(false), cfg, std::nullopt).value();
    auto name = tls::name::encode(k.server.public_key());
    auto first = co_await client->connect(k.client_config(), server->local_addrs()[0], name);
    EXPECT_TRUE(first);
    auto in = co_await server->accept();
    // Wait for the ticket to arrive.
    for (int i = 0; i < 100 && k.ctls->sessions()->size() == 0; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(k.ctls->sessions()->size(), 1u);
    auto second = co_await client->connect(k.client_config(), server->local_addrs()[0], name);
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_TRUE(second->resumed());
      EXPECT_EQ(second->remote_id(), k.server.public_key());
    }
  }

awaitable<void> body_3(asio::any_io_executor ex, Keys& k, bool v6) {
  (void)v6;
    auto p = co_await connect_pair(ex, k, v6, QuicTransportConfig::endpoint_default());
    // Loopback carries the largest size: each side proves it for its own
    // direction through the real sockets before the stream runs at it.
    auto proven = [](const Connection& c) {
      auto st = c.path_stats(0);
      return st ? st->udp_payload_size : 0;
    };
    while (proven(p.c) != 1452) co_await p.c.wait_change();
    while (proven(p.s) != 1452) co_await p.s.wait_change();
    auto id = (co_await p.c.open_bi()).value();
    auto writer = [&]() -> awaitable<void> {
      constexpr std::size_t kPiece = 1 << 20;
      for (std::size_t off = 0; off < kTotal; off += kPiece) {
        auto chunk = pattern(kPiece, off);
        EXPECT_TRUE(co_await p.c.write_all(id, chunk));
      }
      EXPECT_TRUE(co_await p.c.finish(id));
    };
    asio::co_spawn(ex, writer(), asio::detached);
    auto sid = (co_await p.s.accept_bi()).value();
    support::Blake3 got;
    std::vector<std::uint8_t> buf(256 << 10);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await p.s.read(sid, buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      got.update(std::span(buf).first(*n));
      total += *n;
    }
    EXPECT_EQ(total, kTotal);
    support::Blake3 want;
    for (std::size_t off = 0; off < kTotal; off += 1 << 20) want.update(pattern(1 << 20, off));
    EXPECT_EQ(got.finalize(), want.finalize());
  }

awaitable<void> body_4(asio::any_io_executor ex, Keys& k, bool v6) {
  (void)v6;
    auto p = co_await connect_pair(ex, k, v6, QuicTransportConfig::endpoint_default());
    // Datagrams both ways.
    std::vector<std::uint8_t> d = pattern(4);
    EXPECT_TRUE(p.c.send_datagram(d));
    EXPECT_EQ((co_await p.s.recv_datagram()).value(), d);
    EXPECT_TRUE(p.s.send_datagram(d));
    EXPECT_EQ((co_await p.c.recv_datagram()).value(), d);
    std::vector<std::uint8_t> huge(p.c.max_datagram_size() + 1);
    EXPECT_FALSE(p.c.send_datagram(huge));

    // Reset with a code: the reader sees the code.
    auto a = (co_await p.c.open_bi()).value();
    EXPECT_TRUE(co_await p.c.write_all(a, d));
    auto sa = (co_await p.s.accept_bi()).value();
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ((co_await p.s.read(sa, buf)).value(), 4u);
    EXPECT_TRUE(p.c.reset(a, 42));
    auto r = co_await p.s.read(sa, buf);
    EXPECT_TRUE(!r && r.error().is(StreamError::Reset));
    EXPECT_EQ(p.s.reset_code(sa), 42u);

    // Stop-sending with a code: the writer learns it.
    auto b = (co_await p.c.open_bi()).value();
    EXPECT_TRUE(co_await p.c.write_all(b, d));
    auto sb = (co_await p.s.accept_bi()).value();
    EXPECT_TRUE(p.s.stop(sb, 77));
    support::Status w;
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await p.c.write_all(b, std::vector<std::uint8_t>(1000, 9));
      asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(w);
    EXPECT_TRUE(w.error().is(StreamError::Stopped));
    // The code comes with the stream's close: once the server's own side is
    // finished and read, the stream closes and carries it.
    EXPECT_TRUE(co_await p.s.finish(sb));
    EXPECT_EQ((co_await p.c.read(b, buf)).value(), 0u);
    for (int i = 0; i < 100 && !p.c.stopped_code(b); ++i) co_await p.c.wait_change();
    EXPECT_EQ(p.c.stopped_code(b), 77u);

    // Application close with code and reason: the peer sees a refusal.
    p.s.close(7, "bye");
    auto info = co_await p.c.closed();
    EXPECT_EQ(info.kind, ConnectionError::ApplicationClosed);
    EXPECT_EQ(info.code, 7u);
    EXPECT_EQ(info.reason, "bye");
    EXPECT_TRUE(info.remote);
    EXPECT_EQ(connection_error_category().kind_of(static_cast<int>(info.kind)), support::FailKind::Refused);
    auto local = co_await p.s.closed();
    EXPECT_EQ(connection_error_category().kind_of(static_cast<int>(local.kind)), support::FailKind::NotStarted);
  }

awaitable<void> body_5(asio::any_io_executor ex, Keys& k, bool v6) {
  (void)v6;
    QuicTransportConfig cfg;  // no keep-alive
    cfg.idle_timeout = std::chrono::milliseconds(300);
    auto p = co_await connect_pair(ex, k, v6, cfg);
    // The server goes silent: drop everything it would send or receive.
    p.server->set_drop_filter([](const UdpAddr&) { return true; });
    const auto t0 = std::chrono::steady_clock::now();
    auto info = co_await p.c.closed();
    EXPECT_EQ(info.kind, ConnectionError::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(connection_error_category().kind_of(static_cast<int>(info.kind)), support::FailKind::NotReachable);
  }

awaitable<void> body_6(asio::any_io_executor ex, Keys& k, bool v6) {
  (void)v6;
    auto cfg = QuicTransportConfig::endpoint_default();
    cfg.path_idle_timeout = std::chrono::milliseconds(600);
    cfg.path_keep_alive_interval = std::chrono::milliseconds(100);
    auto [server, client, c, s] = co_await connect_pair(ex, k, both(), cfg);
    auto second = to_udp_addr(server->local_addrs()[1]);
    auto id = c.open_path({second, std::nullopt}, PathStatus::Backup);
    EXPECT_TRUE(id);
    for (;;) {
      auto e = co_await c.next_path_event();
      if (e.kind == PathEvent::Kind::Established && e.path_id == *id) break;
    }
    while (!(c.path_stats(*id) && c.path_stats(*id)->rtt_known)) co_await c.wait_change();
    EXPECT_LT(c.path_stats(*id)->rtt, std::chrono::milliseconds(50));
    EXPECT_EQ(c.network_path(*id)->remote, second);
    // The server reports where it sees us: our own IPv4 socket.
    EXPECT_EQ(c.observed_addr(), to_udp_addr(client->local_addrs()[0]));
    EXPECT_TRUE(c.weak().upgrade());
    // The IPv4 path dies; the connection carries on over IPv6.
    client->set_drop_filter([](const UdpAddr& a) { return a.is_v4_mapped(); });
    auto sid = (co_await c.open_bi()).value();
    auto data = pattern(1 << 20);
    EXPECT_TRUE(co_await c.write_all(sid, data));
    EXPECT_TRUE(co_await c.finish(sid));
    auto rid = (co_await s.accept_bi()).value();
    std::vector<std::uint8_t> got, buf(65536);
    for (;;) {
      auto n = (co_await s.read(rid, buf)).value();
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got, data);
    EXPECT_FALSE(c.close_reason());
  }

class OverUdp : public ::testing::TestWithParam<bool> {};

TEST_P(OverUdp, LargeStreamEveryByteChecked) {
  Keys k;
  run([&](asio::any_io_executor ex) { return body_3(ex, k, GetParam()); }, std::chrono::seconds(60));
}

TEST_P(OverUdp, DatagramsResetStopAndApplicationClose) {
  Keys k;
  run([&](asio::any_io_executor ex) { return body_4(ex, k, GetParam()); });
}

TEST_P(OverUdp, IdleTimeout) {
  Keys k;
  run([&](asio::any_io_executor ex) { return body_5(ex, k, GetParam()); });
}

awaitable<void> endpoint_close_drains(asio::any_io_executor ex, Keys& k, bool v6) {
  auto p = co_await connect_pair(ex, k, v6, QuicTransportConfig::endpoint_default());
  p.server->close(3, "shutdown");
  auto info = co_await p.c.closed();
  EXPECT_EQ(info.kind, ConnectionError::ApplicationClosed);
  EXPECT_EQ(info.code, 3u);
  EXPECT_EQ(info.reason, "shutdown");
  // The server's connections finish their closing period; then it is idle.
  co_await p.server->wait_idle();
  auto again = co_await p.server->accept();
  EXPECT_FALSE(again);
}

TEST_P(OverUdp, EndpointCloseReachesPeersAndDrains) {
  Keys k;
  run([&](asio::any_io_executor ex) { return endpoint_close_drains(ex, k, GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Loopback, OverUdp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("ipv6") : std::string("ipv4"); });

// -- multipath over real sockets: IPv4 first, then a second path over IPv6.
TEST(MultipathOverUdp, SecondFourTupleAndLossOfTheFirst) {
  Keys k;
  run([&](asio::any_io_executor ex) { return body_6(ex, k, false); }, std::chrono::seconds(30));
}

// The reads that other threads make (the node reads round-trip times off
// path snapshots on its own threads) while the strand opens and closes
// paths over and over, so entries of the path table come and go under them.
awaitable<void> reads_from_other_threads(asio::any_io_executor ex, Keys& k, bool) {
  auto cfg = QuicTransportConfig::endpoint_default();
  auto [server, client, c, s] = co_await connect_pair(ex, k, both(), cfg);
  const auto second = to_udp_addr(server->local_addrs()[1]);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&stop, &seen, conn = c] {
      while (!stop.load()) {
        for (std::uint32_t id = 0; id < 64; ++id) {
          (void)conn.path_stats(id);
          if (conn.network_path(id) && id > 0) seen.fetch_add(1);
        }
        (void)conn.close_reason();
        (void)conn.observed_addr();
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    auto id = c.open_path({second, std::nullopt}, PathStatus::Backup);
    EXPECT_TRUE(id) << id.error().to_string();
    if (!id) break;
    for (;;) {
      auto e = co_await c.next_path_event();
      if (e.kind == PathEvent::Kind::Established && e.path_id == *id) break;
    }
    EXPECT_TRUE(c.close_path(*id, 0));
    for (;;) {
      auto e = co_await c.next_path_event();
      if (e.kind == PathEvent::Kind::Abandoned && e.path_id == *id) break;
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(c.paths().open_path_ids().size(), 1u);
  EXPECT_GT(seen.load(), 0u);  // the readers met the paths that came and went
  EXPECT_FALSE(c.close_reason());
}

TEST(MultipathOverUdp, StatisticsAreReadFromOtherThreadsWhilePathsComeAndGo) {
  Keys k;
  run([&](asio::any_io_executor ex) { return reads_from_other_threads(ex, k, false); }, std::chrono::seconds(60));
}

// NAT traversal over real sockets: each endpoint has two local candidates
// (IPv4 and IPv6 loopback); the server also announces one that nothing
// answers on. A round opens a path to the server's other address and none
// to the dead one.
awaitable<void> nat_traversal_over_udp(asio::any_io_executor ex, Keys& k, bool) {
  auto cfg = QuicTransportConfig::endpoint_default();
  auto [server, client, c, s] = co_await connect_pair(ex, k, both(), cfg);
  for (auto& a : client->local_addrs()) EXPECT_TRUE(c.add_nat_traversal_address(to_udp_addr(a)));
  for (auto& a : server->local_addrs()) EXPECT_TRUE(s.add_nat_traversal_address(to_udp_addr(a)));
  const UdpAddr dead = UdpAddr::v4({127, 0, 0, 1}, 9);  // the discard port: nothing listens
  EXPECT_TRUE(s.add_nat_traversal_address(dead));
  int added = 0;
  while (added < 3) {
    auto e = co_await c.next_nat_traversal_event();
    if (e.kind == NatTraversalEvent::Kind::AddressAdded) ++added;
  }
  auto probed = c.initiate_nat_traversal_round();
  EXPECT_TRUE(probed);
  EXPECT_EQ(probed->size(), 3u);
  EXPECT_EQ(c.get_remote_nat_traversal_addresses().value().size(), 3u);
  std::set<UdpAddr> remotes;
  for (;;) {
    auto e = co_await c.next_path_event();
    if (e.kind != PathEvent::Kind::Established) continue;
    remotes.insert(c.paths().network_path(e.path_id)->remote);
    if (remotes.count(to_udp_addr(server->local_addrs()[1]))) break;
  }
  // Give the dead candidate the time of a whole round; it never answers.
  asio::steady_timer t(ex, std::chrono::milliseconds(400));
  co_await t.async_wait(asio::use_awaitable);
  for (auto id : c.paths().open_path_ids()) EXPECT_NE(c.paths().network_path(id)->remote, dead);
}

TEST(NatTraversalOverUdp, RoundOpensTheAnsweringCandidates) {
  Keys k;
  run([&](asio::any_io_executor ex) { return nat_traversal_over_udp(ex, k, false); });
}

// A flood of first Initials (each a fresh connection attempt whose sender
// never answers) fills the server's incoming queue only up to its bound;
// once the application takes what waits, a real client gets in.
awaitable<void> initial_flood(asio::any_io_executor ex, Keys& k, bool) {
  auto cfg = QuicTransportConfig::endpoint_default();
  cfg.max_incoming = 8;
  auto server = Endpoint::bind(ex, only(false), cfg, k.server_config()).value();
  const auto to = server->local_addrs()[0];
  const std::string name = tls::name::encode(k.server.public_key());
  asio::ip::udp::socket flood(ex, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::uint8_t> buf(1500);
  const auto reset_key = tls::Blake3HmacKey::from_bytes({});
  for (int i = 0; i < 20; ++i) {
    auto core = ConnectionCore::client(cfg, k.client_config(), name, NetworkPath{to_udp_addr(to), std::nullopt},
                                       reset_key, detail::now_nanos())
                    .value();
    auto t = core->write_into(buf, 1, detail::now_nanos());
    EXPECT_TRUE(t);
    if (t) flood.send_to(asio::buffer(buf.data(), t->len), to);
  }
  // The receive loop reads everything waiting before anything else runs.
  for (int i = 0; i < 500 && server->incoming_waiting() < cfg.max_incoming; ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(server->incoming_waiting(), cfg.max_incoming);
  for (std::size_t i = 0; i < cfg.max_incoming; ++i) {
    auto c = co_await server->accept_incoming();
    EXPECT_TRUE(c);
    if (c) c->close(0, "no");
  }
  auto client = Endpoint::bind(ex, only(false), cfg, std::nullopt).value();
  auto c = co_await client->connect(k.client_config(), to, name);
  EXPECT_TRUE(c) << c.error().to_string();
}

TEST(Handshake, FloodOfInitialsIsBounded) {
  Keys k;
  run([&](asio::any_io_executor ex) { return initial_flood(ex, k, false); });
}

// Past the Retry threshold, one source gets only its share of Retries a
// second: the rest of its first Initials are dropped unanswered, and a
// client at another address still gets its Retry and connects.
awaitable<void> retry_budget_flood(asio::any_io_executor ex, Keys& k, bool) {
  auto cfg = QuicTransportConfig::endpoint_default();
  cfg.retry_threshold = 0;  // every first Initial is answered by a Retry, if by anything
  cfg.max_retries_per_source_per_second = 4;
  auto server = Endpoint::bind(ex, only(false), cfg, k.server_config()).value();
  const auto to = server->local_addrs()[0];
  const std::string name = tls::name::encode(k.server.public_key());
  asio::ip::udp::socket flood(ex, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::uint8_t> buf(1500);
  const auto reset_key = tls::Blake3HmacKey::from_bytes({});
  constexpr std::uint64_t kSent = 40;
  for (std::uint64_t i = 0; i < kSent; ++i) {
    auto core = ConnectionCore::client(cfg, k.client_config(), name, NetworkPath{to_udp_addr(to), std::nullopt},
                                       reset_key, detail::now_nanos())
                    .value();
    auto t = core->write_into(buf, 1, detail::now_nanos());
    EXPECT_TRUE(t);
    if (t) flood.send_to(asio::buffer(buf.data(), t->len), to);
  }
  auto seen = [&] {
    auto c = server->handshake_counts();
    return c.retries_sent + c.over_retry_budget;
  };
  for (int i = 0; i < 1000 && seen() < kSent; ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  const auto flooded = server->handshake_counts();
  EXPECT_EQ(flooded.retries_sent + flooded.over_retry_budget, kSent);
  // The burst, and at most what the bucket gained while the flood arrived.
  EXPECT_GE(flooded.retries_sent, 4u);
  EXPECT_LE(flooded.retries_sent, 5u);
  EXPECT_EQ(flooded.started, 0u);
  // Only the Retries came back.
  std::size_t answers = 0;
  flood.non_blocking(true);
  boost::system::error_code ec;
  UdpEndpoint from;
  while (flood.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec) ++answers;
  EXPECT_EQ(answers, flooded.retries_sent);

  auto client = Endpoint::bind(ex, {UdpEndpoint(asio::ip::make_address_v4("127.0.0.2"), 0)}, cfg, std::nullopt).value();
  auto c = co_await client->connect(k.client_config(), to, name);
  EXPECT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(server->handshake_counts().retries_sent, flooded.retries_sent + 1);
  EXPECT_EQ(server->handshake_counts().started, 1u);
}

TEST(Handshake, RetriesToOneSourceAreBoundedASecond) {
  Keys k;
  run([&](asio::any_io_executor ex) { return retry_budget_flood(ex, k, false); });
}

// A datagram socket whose datagrams the test hands in, from any source
// address (mapped ones among them), and whose sends it reads back.
class HandIn final : public DatagramSocket {
 public:
  struct Sent {
    UdpAddr to;
    std::vector<std::uint8_t> datagram;
  };
  void start(std::shared_ptr<DatagramReceiver> r, runtime::Runtime&) override { receiver_ = std::move(r); }
  void send(const NetworkPath& path, std::span<const std::uint8_t> contents, std::size_t segment_size,
            SendClass) override {
    const std::size_t step = segment_size ? segment_size : contents.size();
    for (std::size_t at = 0; at < contents.size(); at += step) {
      auto piece = contents.subspan(at, std::min(step, contents.size() - at));
      sent_.push_back({path.remote, std::vector<std::uint8_t>(piece.begin(), piece.end())});
    }
  }
  std::vector<UdpAddr> local_addrs() const override { return {UdpAddr::v4({10, 0, 0, 1}, 4433)}; }
  void close() override {}

  void hand_in(const UdpAddr& from, std::span<const std::uint8_t> d) {
    receiver_->on_datagram(RecvDatagram{NetworkPath{from, std::nullopt}, d});
    receiver_->on_batch_end();
  }
  // What went to `to` since the last call.
  std::vector<std::vector<std::uint8_t>> take(const UdpAddr& to) {
    std::vector<std::vector<std::uint8_t>> out;
    std::erase_if(sent_, [&](Sent& s) {
      if (s.to != to) return false;
      out.push_back(std::move(s.datagram));
      return true;
    });
    return out;
  }

 private:
  std::shared_ptr<DatagramReceiver> receiver_;
  std::vector<Sent> sent_;
};

UdpAddr relayed(std::uint8_t tail) {
  auto a = UdpAddr::from(socket::RelayMappedAddr::generate().socket_addr());
  a.ip[15] = tail;
  return a;
}

// Every remote reached through a relay has a mapped address under one /64:
// one relayed stranger that spends its share of Retries leaves a relayed
// dial from another remote its own, and that dial is accepted.
awaitable<void> relayed_sources_apart(asio::any_io_executor ex, Keys& k, bool) {
  auto cfg = QuicTransportConfig::endpoint_default();
  cfg.retry_threshold = 0;  // every first Initial needs a Retry
  auto owned = std::make_unique<HandIn>();
  auto& net = *owned;
  auto server = Endpoint::over(ex, std::move(owned), cfg, k.server_config()).value();
  const auto at = net.local_addrs()[0];
  const std::string name = tls::name::encode(k.server.public_key());
  const auto reset_key = tls::Blake3HmacKey::from_bytes({});
  auto first_initial = [&] {
    auto core = ConnectionCore::client(cfg, k.client_config(), name, NetworkPath{at, std::nullopt}, reset_key,
                                       detail::now_nanos())
                    .value();
    std::vector<std::uint8_t> buf(1500);
    auto t = core->write_into(buf, 1, detail::now_nanos()).value();
    buf.resize(t.len);
    return buf;
  };
  const auto stranger = relayed(1), dialer = relayed(2);
  const auto initial = first_initial();
  // The stranger spends its share, and goes on until one is dropped, so
  // its bucket is empty the moment the dial comes.
  for (std::uint32_t i = 0; i <= cfg.max_retries_per_source_per_second; ++i) net.hand_in(stranger, initial);
  for (int i = 0; i < 10'000 && server->handshake_counts().over_retry_budget == 0; ++i) net.hand_in(stranger, initial);
  const auto flooded = server->handshake_counts();
  EXPECT_GE(flooded.retries_sent, cfg.max_retries_per_source_per_second);
  EXPECT_GT(flooded.over_retry_budget, 0u);
  net.take(stranger);

  auto client = ConnectionCore::client(cfg, k.client_config(), name, NetworkPath{at, std::nullopt}, reset_key,
                                       detail::now_nanos())
                    .value();
  std::vector<std::uint8_t> buf(1500);
  bool retry_at_once = false;
  for (int round = 0; round < 200 && !client->is_established(); ++round) {
    // The stranger goes on beside the dial.
    while (auto t = client->write_into(buf, 1, detail::now_nanos())) {
      net.hand_in(stranger, initial);
      net.hand_in(dialer, std::span(buf).first(t->len));
    }
    auto answers = net.take(dialer);
    // A version 1 long header of type Retry.
    if (round == 0) retry_at_once = answers.size() == 1 && (answers[0][0] & 0xf0) == 0xf0;
    for (auto& d : answers) client->receive(NetworkPath{at, std::nullopt}, d, false, detail::now_nanos());
    net.take(stranger);
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(retry_at_once) << "the dial's first Initial went unanswered";
  EXPECT_TRUE(client->is_established());
  auto in = co_await server->accept();
  EXPECT_TRUE(in);
  if (in) {
    EXPECT_EQ(in->remote_id(), k.client.public_key());
  }
  server->close(0, "");
}

TEST(Handshake, RelayedRemotesAreSourcesOfTheirOwn) {
  Keys k;
  run([&](asio::any_io_executor ex) { return relayed_sources_apart(ex, k, false); });
}

// The endpoint's tasks (its receive loop, a timer per connection) are the
// runtime's: they are counted there, and cancelling the runtime ends them
// even while connections are still open.
awaitable<void> tasks_on_the_runtime(asio::any_io_executor ex, Keys& k, bool) {
  auto cfg = QuicTransportConfig::endpoint_default();
  auto rt = std::make_shared<runtime::Runtime>(k.server.public_key(), ex);
  auto server = Endpoint::over(ex, socket::transports::bind_quic_socket(ex, only(false)).value(), cfg,
                               k.server_config(), std::nullopt, rt)
                    .value();
  EXPECT_EQ(server->runtime(), rt);
  EXPECT_EQ(rt->tasks().size(), 1u);  // the receive loop
  auto client = Endpoint::bind(ex, only(false), cfg, std::nullopt).value();
  auto c = co_await client->connect(k.client_config(), server->local_addrs()[0],
                                    tls::name::encode(k.server.public_key()));
  EXPECT_TRUE(c);
  auto s = co_await server->accept();
  EXPECT_TRUE(s);
  EXPECT_EQ(rt->tasks().size(), 2u);  // and the connection's timer
  rt->cancel().cancel();
  rt->tasks().close();
  co_await rt->tasks().wait();
  EXPECT_TRUE(rt->tasks().empty());
  EXPECT_FALSE(s->close_reason());  // nothing closed them: their tasks are simply gone
}

TEST(Runtime, EndpointTasksRunOnTheRuntime) {
  Keys k;
  run([&](asio::any_io_executor ex) { return tasks_on_the_runtime(ex, k, false); });
}

}  // namespace
}  // namespace varrow::quic
