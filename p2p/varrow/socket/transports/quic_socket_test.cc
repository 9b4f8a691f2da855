/*
 * Runs a QUIC endpoint over a transport set bound to loopback and checks that streams work, that
 * pacing is chosen per kind of address, and that a rebind disturbs neither the port nor traffic.
 * The connection tests bind a set, read its real address, and let `connect_over` pair a server on
 * that set with a client on sockets of its own. The rebind cases need no QUIC connection: they
 * send plain UDP to the set and look at what the socket hands its receiver.
 */
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varrow/quic/endpoint.h"
#include "varrow/socket/mapped_addr.h"
#include "varrow/socket/transports/quic_socket.h"
#include "varrow/testing/coroutine_test.h"
#include "varrow/tls/name.h"

namespace varrow::socket::transports {
namespace {

namespace asio = boost::asio;
using varrow::testing::Keys;

// Port 0 lets the system choose a free port for the client.
std::vector<asio::ip::udp::endpoint> loopback_v4() {
  return std::vector<asio::ip::udp::endpoint>(1, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// A server whose QUIC endpoint runs over a transport set, and a plain
// endpoint that dialled it.
struct OverSet {
  // Both endpoints travel with the connections, so the caller keeps them alive for as long as it
  // uses the streams.
  std::shared_ptr<quic::Endpoint> server, client;
  quic::Connection c, in;
};

// `client_addrs` is where the plain endpoint binds; it dials `server_addr`,
// the set's own address.
asio::awaitable<OverSet> connect_over(asio::any_io_executor ex, const Keys& k, std::shared_ptr<Transports> set,
                                      SocketAddr server_addr, std::vector<asio::ip::udp::endpoint> client_addrs) {
  auto cfg = quic::QuicTransportConfig::endpoint_default();
  OverSet o;
  o.server = quic::Endpoint::over(ex, make_quic_socket(ex, set), cfg, k.server_config()).value();
  o.client = quic::Endpoint::bind(ex, client_addrs, cfg, std::nullopt).value();
  // The connect is awaited to its end before the accept starts, so the incoming connection has to
  // wait inside the server endpoint in between. The name dialled is made from the server's public
  // key.
  o.c = (co_await o.client->connect(k.client_config(), quic::to_endpoint(quic::UdpAddr::from(server_addr)),
                                    tls::name::encode(k.server.public_key())))
            .value();
  o.in = (co_await o.server->accept()).value();
  co_return o;
}

// A server whose QUIC endpoint runs over the transport set, dialled by a
// plain endpoint: handshake and a stream both ways through the IP transports.
asio::awaitable<void> over_transports(asio::any_io_executor ex, const Keys& k) {
  auto metrics = std::make_shared<SocketMetrics>();
  auto set = std::make_shared<Transports>(
      Transports::bind({{ip::Config{{IpAddr::v4({127, 0, 0, 1}), 32}, 0, 0, true, false}, true}}, metrics).value());
  // The set was bound with port 0, so the port to dial is known only from the bound transport.
  const auto server_addr = set->ip().v4[0]->local_addr();
  auto [server, client, c, in] = co_await connect_over(ex, k, set, server_addr, loopback_v4());
  EXPECT_EQ(in.remote_id(), k.client.public_key());
  std::vector<std::uint8_t> data(1 << 20);
  // The pattern repeats after 256 bytes (i = 20 gives 260, stored as 4), so lost or swapped pieces
  // show up in the comparison unless they shift the data by a multiple of 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  auto id = (co_await c.open_bi()).value();
  EXPECT_TRUE(co_await c.write_all(id, data));
  EXPECT_TRUE(co_await c.finish(id));
  auto rid = (co_await in.accept_bi()).value();
  std::vector<std::uint8_t> got, buf(65536);
  for (;;) {
    // A read of 0 bytes is the end of the stream, which the client's `finish` brings about. A read
    // may fill only part of `buf`, hence the append of just `n` bytes.
    auto n = (co_await in.read(rid, buf)).value();
    if (n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(got, data);
  // Only the server's set was given this metrics object; the client's own sockets cannot raise the
  // counter.
  EXPECT_GE(metrics->send_ipv4.get(), 1000u);  // the server's answers went through the IP transport
}

TEST(QuicSocket, EndpointRunsOverTheTransportSet) {
  Keys k;
  // The coroutine holds `k` by reference, so `k` is declared outside it and has to outlive the
  // run.
  varrow::testing::run([&](asio::any_io_executor ex) { return over_transports(ex, k); });
}

// Only relay paths run over a byte stream and take bursts; IP paths and the
// other mapped kinds (a remote's actor may send on UDP) keep QUIC's pacing.
TEST(QuicSocket, OnlyRelayPathsAreStreamBacked) {
  asio::io_context io;
  auto set = std::make_shared<Transports>(
      Transports::bind({{ip::Config{{IpAddr::v4({127, 0, 0, 1}), 0}, 0, 0, true, false}, true}},
                       std::make_shared<SocketMetrics>())
          .value());
  // `io` is never run: the test only asks how an address is classified, so nothing has to be
  // reachable and the generated mapped addresses need no peer behind them.
  auto sock = make_quic_socket(io.get_executor(), set);
  struct Case {
    const char* name;
    SocketAddr to;
    bool want;
  } cases[] = {
      {"relay", RelayMappedAddr::generate().socket_addr(), true},
      {"endpoint id", EndpointIdMappedAddr::generate().socket_addr(), false},
      {"custom", CustomMappedAddr::generate().socket_addr(), false},
      {"ipv4", SocketAddr(IpAddr::v4({10, 1, 2, 3}), 4000), false},
      {"ipv6", SocketAddr(IpAddr::v6(asio::ip::address_v6::loopback().to_bytes()), 4000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sock->stream_backed(quic::NetworkPath{quic::UdpAddr::from(c.to), std::nullopt}), c.want) << c.name;
  }
  sock->close();
}

// What the QUIC side is handed: each datagram's bytes.
struct Collect final : quic::DatagramReceiver {
  // Holds copies, so the strings stay valid after the callback returns.
  std::vector<std::string> got;
  void on_datagram(const quic::RecvDatagram& d) override { got.emplace_back(d.data.begin(), d.data.end()); }
  void on_batch_end() override {}
};

// Checks every 2 ms, at most 1000 times (about 2 s), and returns either way. It does not report a
// timeout, so callers check the result themselves afterwards.
asio::awaitable<void> until(asio::any_io_executor ex, const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// The probing socket closes on return, which frees the port for the set to bind.
std::uint16_t free_port(bool v6) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                                         : asio::ip::address(asio::ip::address_v4::loopback()),
                                                      0));
  return s.local_endpoint().port();
}

// With `fixed_port` the set is asked for a given port; without it the system picks one, and the
// rebind must still come back to that same port.
struct RebindCase {
  const char* name;
  bool v6;
  bool fixed_port;
};

class Rebind : public ::testing::TestWithParam<RebindCase> {};

// After a rebind the socket has its port again, and what is sent to it
// reaches the QUIC side through the receive loop.
asio::awaitable<void> rebind_keeps_receiving(asio::any_io_executor ex, RebindCase c) {
  const auto loop = c.v6 ? IpAddr::v6(asio::ip::address_v6::loopback().to_bytes()) : IpAddr::v4({127, 0, 0, 1});
  const std::uint16_t port = c.fixed_port ? free_port(c.v6) : 0;
  auto set = std::make_shared<Transports>(
      Transports::bind({{ip::Config{{loop, 0}, 0, port, true, false}, true}}, std::make_shared<SocketMetrics>())
          .value());
  // The reference is kept across the rebinds, so the later checks also show that the transport
  // object stays in place and only its socket is renewed.
  auto& t = c.v6 ? *set->ip().v6[0] : *set->ip().v4[0];
  const auto before = t.local_addr();
  if (c.fixed_port) {
    EXPECT_EQ(before.port(), port);
  }
  auto sock = make_quic_socket(ex, set);
  auto rx = std::make_shared<Collect>();
  runtime::Runtime rt(SecretKey::generate().public_key(), ex);
  sock->start(rx, rt);
  asio::ip::udp::socket peer(ex, asio::ip::udp::endpoint(c.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint to(quic::to_endpoint(quic::UdpAddr::from(before)).address(), before.port());
  peer.send_to(asio::buffer(std::string("one")), to);
  co_await until(ex, [&] { return rx->got.size() == 1; });
  auto changes = set->create_network_change_sender();
  auto st = changes.rebind();
  EXPECT_TRUE(st) << st.error().to_string();
  // Checked twice: the address the transport reports, and the one its present socket is really
  // bound to.
  EXPECT_EQ(t.local_addr(), before);
  EXPECT_EQ(t.socket()->local_addr().value(), before);
  peer.send_to(asio::buffer(std::string("two")), to);
  co_await until(ex, [&] { return rx->got.size() == 2; });
  // Exact equality also rules out a datagram delivered twice or out of order, and catches a first
  // wait that ran out.
  EXPECT_EQ(rx->got, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(changes.rebind());  // and once more
  peer.send_to(asio::buffer(std::string("three")), to);
  co_await until(ex, [&] { return rx->got.size() == 3; });
  EXPECT_EQ(rx->got.size(), 3u);
  // The socket is closed before the wait for the runtime's tasks, and that wait ends before `rt`,
  // `rx` and `set` go out of scope.
  sock->close();
  rt.tasks().close();
  co_await rt.tasks().wait();
}

TEST_P(Rebind, KeepsThePortAndTheReceiveLoop) {
  // `got` is filled by the receive side and read by the waiting coroutine without a lock, so both
  // have to share one strand.
  varrow::testing::run_on_strand([&](asio::any_io_executor ex) { return rebind_keeps_receiving(ex, GetParam()); });
}

// The names become part of the test names, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sockets, Rebind,
                         ::testing::Values(RebindCase{"v4_port_0", false, false}, RebindCase{"v4_fixed", false, true},
                                           RebindCase{"v6_port_0", true, false}, RebindCase{"v6_fixed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection of an endpoint whose sockets are rebound (as after a new
// IPv6 privacy address) goes on: streams both ways after the rebind.
asio::awaitable<void> connection_survives_rebind(asio::any_io_executor ex, const Keys& k) {
  auto set = std::make_shared<Transports>(
      Transports::bind({{ip::Config{{IpAddr::v6(asio::ip::address_v6::loopback().to_bytes()), 0}, 0, 0, true, false},
                         true}},
                       std::make_shared<SocketMetrics>())
          .value());
  const auto server_addr = set->ip().v6[0]->local_addr();
  const std::vector<asio::ip::udp::endpoint> client_addrs{{asio::ip::address_v6::loopback(), 0}};
  auto [server, client, c, in] = co_await connect_over(ex, k, set, server_addr, client_addrs);
  std::vector<std::uint8_t> data(256 << 10);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // Client to server, then the server answers on the same stream.
  auto exchange = [&]() -> asio::awaitable<bool> {
    auto id = (co_await c.open_bi()).value();
    EXPECT_TRUE(co_await c.write_all(id, data));
    EXPECT_TRUE(co_await c.finish(id));
    auto rid = (co_await in.accept_bi()).value();
    std::vector<std::uint8_t> got, buf(65536);
    for (;;) {
      auto n = co_await in.read(rid, buf);
      // An error ends the loop just as the end of the stream does; the data is then short and the
      // comparison at the end returns false.
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(co_await in.write_all(rid, got));
    EXPECT_TRUE(co_await in.finish(rid));
    std::vector<std::uint8_t> back;
    for (;;) {
      auto n = co_await c.read(id, buf);
      if (!n || *n == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + *n);
    }
    co_return got == data && back == data;
  };
  // A first exchange shows that the connection works, so a failure of the second one points to the
  // rebind.
  EXPECT_TRUE(co_await exchange());
  EXPECT_TRUE(set->create_network_change_sender().rebind());
  // The client goes on sending to the address it dialled, so the connection can only continue if
  // the server's address is unchanged.
  EXPECT_EQ(set->ip().v6[0]->local_addr(), server_addr);
  EXPECT_TRUE(co_await exchange());
  EXPECT_FALSE(c.close_reason());
}

TEST(QuicSocket, ConnectionSurvivesARebind) {
  Keys k;
  varrow::testing::run([&](asio::any_io_executor ex) { return connection_survives_rebind(ex, k); });
}

}  // namespace
}  // namespace varrow::socket::transports
