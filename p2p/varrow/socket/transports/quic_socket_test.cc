#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "varrow/quic/endpoint.h"
#include "varrow/socket/transports/quic_socket.h"
#include "varrow/tls/name.h"

namespace varrow::socket::transports {
namespace {

namespace asio = boost::asio;

std::vector<asio::ip::udp::endpoint> loopback_v4() {
  return std::vector<asio::ip::udp::endpoint>(1, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

struct Peers {
  SecretKey ck = SecretKey::generate(), sk = SecretKey::generate();
  std::shared_ptr<const tls::TlsConfig> ctls = tls::TlsConfig::create(ck, 4, tls::CryptoProvider::default_provider());
  std::shared_ptr<const tls::TlsConfig> stls = tls::TlsConfig::create(sk, 4, tls::CryptoProvider::default_provider());
};

// A server whose QUIC endpoint runs over the transport set, dialled by a
// plain endpoint: handshake and a stream both ways through the IP transports.
asio::awaitable<void> over_transports(asio::any_io_executor ex, Peers& s, bool* done) {
  auto metrics = std::make_shared<SocketMetrics>();
  auto set = std::make_shared<Transports>(
      Transports::bind({{ip::Config{{IpAddr::v4({127, 0, 0, 1}), 32}, 0, 0, true, false}, true}}, metrics).value());
  const auto server_addr = set->ip().v4[0]->local_addr();
  auto scfg = s.stls->make_server_config().value();
  auto ccfg = s.ctls->make_client_config().value();
  scfg.alpn_protocols = ccfg.alpn_protocols = std::vector<std::string>(1, "t/1");
  auto cfg = quic::QuicTransportConfig::endpoint_default();
  auto server = quic::Endpoint::over(ex, make_quic_socket(ex, set), cfg, scfg).value();
  auto client = quic::Endpoint::bind(ex, loopback_v4(), cfg, std::nullopt).value();
  const asio::ip::udp::endpoint dest(asio::ip::address_v4::loopback(), server_addr.port());
  auto c = (co_await client->connect(ccfg, dest, tls::name::encode(s.sk.public_key()))).value();
  auto in = (co_await server->accept()).value();
  EXPECT_EQ(in.remote_id(), s.ck.public_key());
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  auto id = (co_await c.open_bi()).value();
  EXPECT_TRUE(co_await c.write_all(id, data));
  EXPECT_TRUE(co_await c.finish(id));
  auto rid = (co_await in.accept_bi()).value();
  std::vector<std::uint8_t> got, buf(65536);
  for (;;) {
    auto n = (co_await in.read(rid, buf)).value();
    if (n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(got, data);
  EXPECT_GE(metrics->send_ipv4.get(), 1000u);  // the server's answers went through the IP transport
  *done = true;
}

TEST(QuicSocket, EndpointRunsOverTheTransportSet) {
  Peers s;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, over_transports(io.get_executor(), s, &done), [&](std::exception_ptr e) {
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace varrow::socket::transports
