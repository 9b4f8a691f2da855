#include "varrow/socket/transports/transports.h"

#include <cstdio>
#include <cstdlib>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow::socket::transports {

namespace {
constexpr std::string_view kTarget = "varrow::socket::transports";
}

std::vector<TransportConfig> default_transport_configs() {
  ip::Config v4{{IpAddr::v4({0, 0, 0, 0}), 0}, 0, 0, true, false};
  ip::Config v6{{IpAddr::v6(Ipv6Bytes{}), 0}, 0, 0, false, false};
  return {TransportConfig{v4, false}, TransportConfig{v6, false}};
}

support::Result<Transports> Transports::bind(const std::vector<TransportConfig>& configs,
                                             std::shared_ptr<SocketMetrics> metrics) {
  auto user_default = [&](bool v4) {
    return std::any_of(configs.begin(), configs.end(), [&](const TransportConfig& c) {
      return c.is_user_defined && c.ip.is_v4() == v4 && c.ip.is_default;
    });
  };
  const bool v4_default = user_default(true), v6_default = user_default(false);
  std::vector<ip::Config> chosen;
  for (const auto& c : configs) {
    if (c.is_user_defined || !(c.ip.is_v4() ? v4_default : v6_default)) chosen.push_back(c.ip);
  }
  QIV_TRY(auto ips, ip::IpTransports::bind(chosen, std::move(metrics)));
  return Transports(std::move(ips));
}

support::async::Watcher<std::vector<Addr>> Transports::local_addrs_watch() const {
  std::vector<support::async::Watcher<SocketAddr>> sources;
  for (auto& t : ip_.v4) sources.push_back(t->local_addr_watch());
  for (auto& t : ip_.v6) sources.push_back(t->local_addr_watch());
  auto joined = support::async::join(sources);
  return joined.map([](const std::vector<SocketAddr>& addrs) {
    std::vector<Addr> out;
    for (auto& a : addrs) out.push_back(Addr::from(a));
    return out;
  });
}

std::vector<SocketAddr> Transports::ip_bind_addrs() const {
  std::vector<SocketAddr> out;
  for (auto& t : ip_.v4) out.push_back(t->config().bind_addr());
  for (auto& t : ip_.v6) out.push_back(t->config().bind_addr());
  return out;
}

NetworkChangeSender Transports::create_network_change_sender() {
  std::vector<ip::IpNetworkChangeSender> senders;
  for (auto& t : ip_.v4) senders.emplace_back(*t);
  for (auto& t : ip_.v6) senders.emplace_back(*t);
  return NetworkChangeSender(std::move(senders));
}

support::Status NetworkChangeSender::rebind() {
  std::optional<support::Error> last;
  for (auto& s : ip_) {
    if (auto st = s.rebind(); !st) {
      QIV_WARN(kTarget, "failed to rebind {}", st.error());
      last = st.error();
    }
  }
  if (last) return std::unexpected(*last);
  return {};
}

support::Result<std::optional<std::size_t>> Transports::poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                                  std::span<RecvMeta> metas) {
  if (bufs.size() != metas.size()) {
    std::fputs("non matching bufs & metas\n", stderr);
    std::abort();
  }
  if (bufs.size() > recv_infos_.size()) {
    std::fputs("too many buffers\n", stderr);
    std::abort();
  }
  // The pass counter picks which end of the list goes first, so both ends
  // get served first in turn; the IP transports come in stored order either
  // way (IPv4, then IPv6), only the relay transports' place alternates.
  ++poll_recv_counter_;
  std::vector<ip::IpTransport*> order;
  for (auto& t : ip_.v4) order.push_back(t.get());
  for (auto& t : ip_.v6) order.push_back(t.get());
  auto infos = std::span(recv_infos_).first(bufs.size());
  std::size_t failures = 0;
  bool some_ready = false;
  for (auto* t : order) {
    auto r = t->poll_recv(bufs, metas, infos);
    if (!r) {
      QIV_DEBUG(kTarget, "recv error: {} transport={}", r.error(), t->display());
      ++failures;
      continue;
    }
    if (!*r) continue;  // pending
    if (**r > 0) {
      consecutive_total_recv_failures_ = 0;
      return r;
    }
    some_ready = true;
  }
  if (failures == order.size()) {
    ++consecutive_total_recv_failures_;
    QIV_DEBUG(kTarget, "All transports failed to receive ({} remaining)",
              8 - std::min<std::size_t>(8, consecutive_total_recv_failures_));
    if (consecutive_total_recv_failures_ > 7) {
      QIV_WARN(kTarget, "All transports failed to receive. QUIC endpoint will be shutdown.");
      return support::fail(support::Error(std::error_code(ENETDOWN, std::system_category()),
                                          "All transports failed to receive"));
    }
    return std::optional<std::size_t>(0);
  }
  consecutive_total_recv_failures_ = 0;
  if (some_ready) return std::optional<std::size_t>(0);
  return std::optional<std::size_t>{};
}

support::Result<SocketAddr> Transports::local_addr() const {
  std::optional<SocketAddr> first_v4;
  for (auto& t : ip_.v4) {
    if (!first_v4) first_v4 = t->local_addr();
  }
  for (auto& t : ip_.v6) return t->local_addr();
  if (first_v4) {
    Ipv6Bytes b{};
    b[10] = b[11] = 0xff;
    auto o = first_v4->ip().v4_octets();
    std::copy(o.begin(), o.end(), b.begin() + 12);
    return SocketAddr::v6(b, first_v4->port());
  }
  return support::fail(support::io_error(support::IoKind::Other, "no valid address available"));
}

support::Result<bool> TransportsSender::poll_send(const FourTuple& path, const Transmit& t) {
  if (path.is_ip()) {
    const auto& p = path.ip_path();
    auto& senders = p.remote.is_v6() ? ip_.v6 : ip_.v4;
    for (auto& s : senders) {
      if (s.is_valid_send_addr(p.local, p.remote)) return s.poll_send(p.remote, p.local, t);
    }
    const bool v6 = p.local ? p.local->is_v6() : p.remote.is_v6();
    const auto& index = v6 ? ip_.default_v6_index : ip_.default_v4_index;
    auto& family = v6 ? ip_.v6 : ip_.v4;
    if (index && *index < family.size() && family[*index].config().is_default) {
      return family[*index].poll_send(p.remote, p.local, t);
    }
  }
  QIV_TRACE(kTarget, "no valid transport available network_path={}", path.to_string());
  return true;
}

std::size_t TransportsSender::max_transmit_segments() const {
  std::size_t m = 0;
  for (auto* list : {&ip_.v4, &ip_.v6}) {
    for (auto& s : *list) m = m == 0 ? s.max_transmit_segments() : std::min(m, s.max_transmit_segments());
  }
  return m == 0 ? 1 : m;
}

}  // namespace varrow::socket::transports
