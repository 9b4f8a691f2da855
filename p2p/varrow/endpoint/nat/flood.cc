#include "varrow/endpoint/nat/flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/presets.h"
#include "varrow/quic/connection_core.h"
#include "varrow/socket/socket.h"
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

// Dials waiting for their Retry that a SilentDials keeps: more than one
// burst of them, so each finds its dial.
constexpr std::size_t kSilentWaiting = 4096;

tls::ClientConfig flood_client() {
  auto tls = tls::TlsConfig::create(SecretKey::generate(), 8, tls::CryptoProvider::default_provider());
  auto client = tls->make_client_config().value();
  client.alpn_protocols = {kFloodAlpn};
  return client;
}

bool is_retry(std::span<const std::uint8_t> d) {
  // A version 1 long header of type Retry.
  return !d.empty() && (d[0] & 0xb0) == 0xb0;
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

namespace {

// The builder both binds share: kFloodAlpn, the endpoint's settings or
// `config`, no port mapping.
Builder flood_builder(std::optional<quic::QuicTransportConfig> config) {
  std::vector<std::string> alpns{kFloodAlpn};
  return Minimal()
      .apply(Builder::empty())
      .alpns(std::move(alpns))
      .transport_config(config.value_or(quic::QuicTransportConfig::endpoint_default()))
      .portmapper_config(PortmapperConfig::Disabled);
}

}  // namespace

asio::awaitable<support::Result<Endpoint>> bind_plain(std::string ip, std::uint16_t port,
                                                     std::optional<quic::QuicTransportConfig> config) {
  QIV_CO_TRY(auto bound,
             flood_builder(std::move(config)).bind_addr_with_opts(fmt::format("{}:{}", ip, port), BindAddrOptions{}));
  co_return co_await std::move(bound).bind();
}

asio::awaitable<support::Result<Endpoint>> bind_relayed(std::string ip, RelayMap map,
                                                       socket::transports::relay::CaRootsConfig roots,
                                                       std::optional<quic::QuicTransportConfig> config) {
  auto b = flood_builder(std::move(config)).relay_mode(RelayMode::custom(std::move(map))).ca_roots_config(std::move(roots));
  QIV_CO_TRY(auto bound, std::move(b).bind_addr_with_opts(fmt::format("{}:0", ip), BindAddrOptions{}));
  QIV_CO_TRY(auto ep, co_await std::move(bound).bind());
  auto home = ep.home_relay();
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 3000; ++i) {
    auto h = home.get();
    if (h && std::holds_alternative<socket::transports::RelayConnected>(h->state)) co_return ep;
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_await ep.close();
  co_return support::fail("the home relay was not connected within 30 s");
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
  const auto client = flood_client();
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

support::Result<ForgedSpray> ForgedSpray::open(const std::string& first, std::size_t sources, const SocketAddr& to) {
  auto start = SocketAddr::parse(fmt::format("{}:1", first));
  if (!start || !start->ip().is_v4() || !to.ip().is_v4() || sources == 0)
    return support::fail("a forged spray takes IPv4 addresses");
  ForgedSpray s;
  const sockaddr_in dest = v4_of(to), from = v4_of(*start);
  s.to_.assign(reinterpret_cast<const std::uint8_t*>(&dest), reinterpret_cast<const std::uint8_t*>(&dest) + sizeof dest);
  s.first_ = ntohl(from.sin_addr.s_addr);
  s.sources_ = sources;
  s.fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_RAW);
  if (s.fd_ < 0) return support::fail(support::Error::from_errno(errno).context("a raw socket"));
  return s;
}

ForgedSpray::ForgedSpray(ForgedSpray&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      first_(o.first_),
      sources_(o.sources_),
      next_(o.next_),
      to_(std::move(o.to_)),
      packet_(std::move(o.packet_)) {}

ForgedSpray::~ForgedSpray() {
  if (fd_ >= 0) ::close(fd_);
}

bool ForgedSpray::send(std::span<const std::uint8_t> datagram) {
  const std::size_t i = next_++ % sources_;
  const auto* dest = reinterpret_cast<const sockaddr_in*>(to_.data());
  packet_.assign(sizeof(iphdr) + sizeof(udphdr) + datagram.size(), 0);
  auto* ip = reinterpret_cast<iphdr*>(packet_.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = htonl(first_ + static_cast<std::uint32_t>(i));
  ip->daddr = dest->sin_addr.s_addr;  // the kernel fills in the length, id and checksum
  auto* udp = reinterpret_cast<udphdr*>(packet_.data() + sizeof(iphdr));
  udp->source = htons(static_cast<std::uint16_t>(20000 + i % 40000));
  udp->dest = dest->sin_port;
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + datagram.size()));
  udp->check = 0;  // none, as IPv4 allows
  std::memcpy(packet_.data() + sizeof(iphdr) + sizeof(udphdr), datagram.data(), datagram.size());
  return ::sendto(fd_, packet_.data(), packet_.size(), 0, reinterpret_cast<const sockaddr*>(to_.data()),
                  static_cast<socklen_t>(to_.size())) >= 0;
}

support::Result<SilentDials> SilentDials::open(const std::string& ip, const EndpointId& server_id,
                                               const SocketAddr& server) {
  auto local = SocketAddr::parse(fmt::format("{}:0", ip));
  if (!local || !local->ip().is_v4() || !server.ip().is_v4()) return support::fail("silent dials take IPv4 addresses");
  SilentDials s;
  const sockaddr_in dest = v4_of(server), from = v4_of(*local);
  s.to_.assign(reinterpret_cast<const std::uint8_t*>(&dest), reinterpret_cast<const std::uint8_t*>(&dest) + sizeof dest);
  s.path_ = quic::NetworkPath{quic::UdpAddr::from(server), std::nullopt};
  s.server_name_ = tls::name::encode(server_id);
  s.client_ = flood_client();
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return support::fail(support::Error::from_errno(errno).context("a dial socket"));
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
    return support::fail(support::Error::from_errno(errno).context("binding a dial socket"));
  return s;
}

SilentDials::SilentDials(SilentDials&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      to_(std::move(o.to_)),
      path_(o.path_),
      server_name_(std::move(o.server_name_)),
      client_(std::move(o.client_)),
      waiting_(std::move(o.waiting_)),
      answered_(o.answered_) {}

SilentDials::~SilentDials() {
  if (fd_ >= 0) ::close(fd_);
}

bool SilentDials::start() {
  const auto now = quic::detail::now_nanos();
  auto core = quic::ConnectionCore::client(quic::QuicTransportConfig::endpoint_default(), client_, server_name_,
                                           path_, tls::Blake3HmacKey::from_bytes({}), now);
  if (!core) return false;
  std::vector<std::uint8_t> buf(1500);
  auto t = (*core)->write_into(buf, 1, now);
  if (!t || ::sendto(fd_, buf.data(), t->len, 0, reinterpret_cast<const sockaddr*>(to_.data()),
                     static_cast<socklen_t>(to_.size())) < 0)
    return false;
  waiting_.push_back(std::move(*core));
  if (waiting_.size() > kSilentWaiting) waiting_.pop_front();
  return true;
}

std::size_t SilentDials::answer() {
  std::vector<std::uint8_t> buf(2048);
  std::size_t n = 0;
  for (;;) {
    const auto got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got <= 0) break;
    const auto d = std::span<const std::uint8_t>(buf).first(static_cast<std::size_t>(got));
    // Anything but a Retry is the server's half of a handshake this dial
    // never finishes.
    auto ids = quic::detail::decode_ids(d);
    if (!is_retry(d) || !ids) continue;
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& c) {
      const auto cids = c->local_cids();
      return std::find(cids.begin(), cids.end(), ids->dcid) != cids.end();
    });
    if (it == waiting_.end()) continue;
    const auto now = quic::detail::now_nanos();
    (*it)->receive(path_, d, false, now);
    std::vector<std::uint8_t> out(1500);
    if (auto t = (*it)->write_into(out, 1, now))
      if (::sendto(fd_, out.data(), t->len, 0, reinterpret_cast<const sockaddr*>(to_.data()),
                   static_cast<socklen_t>(to_.size())) >= 0)
        ++n;
    waiting_.erase(it);
  }
  answered_ += n;
  return n;
}

}  // namespace varrow::endpoint::nat
