#include "varrow/socket/transports/ip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow::socket::transports::ip {

namespace {

constexpr std::string_view kTarget = "varrow::socket::transports::ip";

// An IPv4-mapped IPv6 socket address as plain IPv4 (same port); any other
// IPv6 address keeps address and port, without flow information or scope.
SocketAddr canonical(const SocketAddr& a) {
  if (a.is_v4()) return SocketAddr::v4(a.ip().v4_octets(), a.port());
  const auto& b = a.ip().v6_octets();
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return SocketAddr::v4({b[12], b[13], b[14], b[15]}, a.port());
  return SocketAddr::v6(b, a.port());
}

SocketAddr to_mapped(const SocketAddr& a) {
  if (!a.is_v4()) return a;
  Ipv6Bytes b{};
  b[10] = b[11] = 0xff;
  auto o = a.ip().v4_octets();
  std::copy(o.begin(), o.end(), b.begin() + 12);
  return SocketAddr::v6(b, a.port());
}

}  // namespace

bool IpNet::contains(const IpAddr& ip) const {
  if (ip.is_v4() != addr.is_v4()) return false;
  const std::size_t bytes = addr.is_v4() ? 4 : 16;
  const std::uint8_t* a = addr.is_v4() ? nullptr : addr.v6_octets().data();
  const std::uint8_t* b = ip.is_v4() ? nullptr : ip.v6_octets().data();
  Ipv4Bytes a4, b4;
  if (addr.is_v4()) {
    a4 = addr.v4_octets();
    b4 = ip.v4_octets();
    a = a4.data();
    b = b4.data();
  }
  std::size_t bits = std::min<std::size_t>(prefix, bytes * 8);
  for (std::size_t i = 0; i < bytes && bits > 0; ++i) {
    const std::size_t take = std::min<std::size_t>(8, bits);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

SocketAddr Config::bind_addr() const {
  if (is_v4()) return SocketAddr::v4(ip_net.addr.v4_octets(), port);
  return SocketAddr::v6(ip_net.addr.v6_octets(), port, 0, scope_id);
}

std::string Config::debug() const {
  const auto net = fmt::format("{}/{}", ip_net.addr.to_string(), ip_net.prefix);
  if (is_v4()) {
    return fmt::format("V4 {{ ip_net: {}, port: {}, is_required: {}, is_default: {} }}", net, port, is_required,
                       is_default);
  }
  return fmt::format("V6 {{ ip_net: {}, scope_id: {}, port: {}, is_required: {}, is_default: {} }}", net, scope_id,
                     port, is_required, is_default);
}

support::Result<std::optional<std::size_t>> IpTransport::poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                                   std::span<RecvMeta> metas,
                                                                   std::span<RecvInfo> infos) {
  if (bufs.size() != metas.size()) {
    std::fputs("non matching bufs & metas\n", stderr);
    std::abort();
  }
  if (bufs.size() != infos.size()) {
    std::fputs("non matching bufs & recv_infos\n", stderr);
    std::abort();
  }
  QIV_TRY(auto n, socket_->try_recv(bufs, metas));
  if (!n) return n;
  for (std::size_t i = 0; i < *n; ++i) {
    infos[i].remote = Addr::from(canonical(metas[i].source));
    infos[i].local.reset();
    metas[i].source = to_mapped(metas[i].source);
  }
  return n;
}

bool IpSender::is_valid_send_addr(const std::optional<IpAddr>& src, const SocketAddr& dst) const {
  if (src) {
    if (src->is_v4() != config_.is_v4()) return false;
    return config_.ip_net.addr.is_unspecified() || config_.ip_net.addr == *src;
  }
  if (dst.is_v4() != config_.is_v4()) return false;
  if (config_.ip_net.contains(dst.ip())) return true;
  if (!dst.is_v4()) {
    const auto& b = dst.ip().v6_octets();
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return link_local && config_.scope_id == dst.scope_id();
  }
  return false;
}

support::Result<bool> IpSender::poll_send(const SocketAddr& dst, const std::optional<IpAddr>& src, const Transmit& t) {
  auto sent = socket_->try_send(canonical(dst), src, t);
  if (sent && *sent && metrics_) {
    (dst.is_v6() ? metrics_->send_ipv6 : metrics_->send_ipv4).add(t.contents.size());
  }
  return sent;
}

support::Status IpNetworkChangeSender::rebind() {
  const auto old = local_addr_.get();
  QIV_TRY_VOID(socket_->rebind());
  QIV_TRY(auto now, socket_->local_addr());
  local_addr_.set_if_changed(now);
  QIV_TRACE(kTarget, "rebound from {} to {}", old.to_string(), now.to_string());
  return {};
}

support::Result<IpTransports> IpTransports::bind(const std::vector<Config>& configs,
                                                 std::shared_ptr<SocketMetrics> metrics) {
  IpTransports out;
  for (const auto& config : configs) {
    const auto addr = config.bind_addr();
    QIV_DEBUG(kTarget, "binding addr={}", addr.to_string());
    auto bound = [&]() -> support::Result<std::pair<std::shared_ptr<UdpSocket>, SocketAddr>> {
      QIV_TRY(auto sock, UdpSocket::bind(addr));
      QIV_TRY(auto local, sock->local_addr());
      return std::make_pair(sock, local);
    }();
    if (!bound) {
      QIV_DEBUG(kTarget, "failed to bind: {} addr={}", bound.error(), addr.to_string());
      if (config.is_required) return std::unexpected(bound.error());
      QIV_INFO(kTarget, "ignoring non required bind failure: {}", bound.error());
      continue;
    }
    QIV_DEBUG(kTarget, "successfully bound addr={} local_addr={}", addr.to_string(), bound->second.to_string());
    auto& list = config.is_v4() ? out.v4 : out.v6;
    if (config.is_default) {
      const bool taken = std::any_of(list.begin(), list.end(), [](auto& t) { return t->config().is_default; });
      if (taken) {
        return support::fail(support::io_error(support::IoKind::Other,
                                               config.is_v4() ? "can only have a single IPv4 default transport"
                                                              : "can only have a single IPv6 default transport"));
      }
    }
    list.push_back(std::make_unique<IpTransport>(config, bound->first, bound->second, metrics));
  }
  // A socket of a narrow network is tried before a catch-all one.
  auto by_prefix = [](const auto& a, const auto& b) { return a->config().ip_net.prefix > b->config().ip_net.prefix; };
  std::stable_sort(out.v4.begin(), out.v4.end(), by_prefix);
  std::stable_sort(out.v6.begin(), out.v6.end(), by_prefix);
  auto default_of = [](const auto& list) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i]->config().is_default) return i;
    return std::nullopt;
  };
  out.default_v4_index = default_of(out.v4);
  out.default_v6_index = default_of(out.v6);
  return out;
}

IpTransportsSender IpTransports::create_sender() const {
  IpTransportsSender s;
  for (auto& t : v4) s.v4.emplace_back(t->config(), t->socket(), t->metrics_for_sender());
  for (auto& t : v6) s.v6.emplace_back(t->config(), t->socket(), t->metrics_for_sender());
  s.default_v4_index = default_v4_index;
  s.default_v6_index = default_v6_index;
  return s;
}

}  // namespace varrow::socket::transports::ip
