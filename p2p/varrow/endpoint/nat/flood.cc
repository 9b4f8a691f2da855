#include "varrow/endpoint/nat/flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/presets.h"
#include "varrow/quic/connection_core.h"
#include "varrow/tls/name.h"
#include "varrow/tls/tls_config.h"

namespace varrow::endpoint::nat {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> echo_stream(Connection conn, std::int64_t id) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await conn.read(id, buf);
    if (!n || *n == 0) break;
    if (!co_await conn.write_all(id, std::span(buf).first(*n))) co_return;
  }
  (void)co_await conn.finish(id);
}

asio::awaitable<void> answer(Incoming in) {
  auto conn = co_await std::move(in).wait();
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto id = co_await conn->accept_bi();
    if (!id) co_return;
    asio::co_spawn(ex, echo_stream(*conn, *id), asio::detached);
  }
}

sockaddr_in v4_of(const SocketAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port());
  const auto text = a.ip().to_string();
  ::inet_pton(AF_INET, text.c_str(), &s.sin_addr);
  return s;
}

}  // namespace

asio::awaitable<support::Result<Endpoint>> bind_plain(std::string ip, std::uint16_t port) {
  std::vector<std::string> alpns{kFloodAlpn};
  auto b = Minimal()
               .apply(Builder::empty())
               .alpns(std::move(alpns))
               .transport_config(quic::QuicTransportConfig::endpoint_default())
               .portmapper_config(PortmapperConfig::Disabled);
  QIV_CO_TRY(auto bound, std::move(b).bind_addr_with_opts(fmt::format("{}:{}", ip, port), BindAddrOptions{}));
  co_return co_await std::move(bound).bind();
}

asio::awaitable<void> accept_like_node(Endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await ep.accept().wait();
    if (!in) co_return;
    asio::co_spawn(ex, answer(std::move(*in)), asio::detached);
  }
}

std::vector<std::vector<std::uint8_t>> first_initials(std::size_t n, const EndpointId& server_id,
                                                      const SocketAddr& server) {
  const auto cfg = quic::QuicTransportConfig::endpoint_default();
  auto tls = tls::TlsConfig::create(SecretKey::generate(), 8, tls::CryptoProvider::default_provider());
  auto client = tls->make_client_config().value();
  client.alpn_protocols = {kFloodAlpn};
  const auto name = tls::name::encode(server_id);
  const auto reset_key = tls::Blake3HmacKey::from_bytes({});
  const quic::NetworkPath path{quic::UdpAddr::from(server), std::nullopt};
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(n);
  std::vector<std::uint8_t> buf(1500);
  while (out.size() < n) {
    const auto now = quic::detail::now_nanos();
    auto core = quic::ConnectionCore::client(cfg, client, name, path, reset_key, now);
    if (!core) continue;
    auto t = (*core)->write_into(buf, 1, now);
    if (t) out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(t->len));
  }
  return out;
}

support::Result<Spray> Spray::open(const std::string& ip, std::size_t ports, const SocketAddr& to) {
  auto local = SocketAddr::parse(fmt::format("{}:0", ip));
  if (!local || !local->ip().is_v4() || !to.ip().is_v4()) return support::fail("a spray takes IPv4 addresses");
  Spray s;
  const sockaddr_in dest = v4_of(to), from = v4_of(*local);
  s.to_.assign(reinterpret_cast<const std::uint8_t*>(&dest), reinterpret_cast<const std::uint8_t*>(&dest) + sizeof dest);
  for (std::size_t i = 0; i < ports; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return support::fail(support::Error::from_errno(errno).context("a spray socket"));
    s.fds_.push_back(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      return support::fail(support::Error::from_errno(errno).context("binding a spray socket"));
  }
  return s;
}

Spray::Spray(Spray&& o) noexcept : fds_(std::move(o.fds_)), next_(o.next_), to_(std::move(o.to_)) { o.fds_.clear(); }

Spray::~Spray() {
  for (int fd : fds_) ::close(fd);
}

bool Spray::send(std::span<const std::uint8_t> datagram) {
  const int fd = fds_[next_++ % fds_.size()];
  return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(to_.data()),
                  static_cast<socklen_t>(to_.size())) >= 0;
}

}  // namespace varrow::endpoint::nat
