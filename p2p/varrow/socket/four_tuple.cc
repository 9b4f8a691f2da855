#include "varrow/socket/four_tuple.h"

#include <algorithm>

namespace varrow::socket::transports {

std::string AddrKind::debug() const {
  switch (tag_) {
    case Tag::IpV4: return "IpV4";
    case Tag::IpV6: return "IpV6";
    case Tag::Relay: return "Relay";
    case Tag::Custom: return fmt::format("Custom({})", id_);
  }
  return "?";
}

Addr Addr::from(const SocketAddr& addr) {
  if (addr.is_v6()) {
    const auto& b = addr.ip().v6_octets();
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                  b[11] == 0xff;
    if (mapped) return Addr(SocketAddr::v4({b[12], b[13], b[14], b[15]}, addr.port()));
  }
  return Addr(addr);
}

std::string Addr::debug() const {
  switch (kind()) {
    case Kind::Ip: return fmt::format("Ip({})", ip());
    case Kind::Relay: return fmt::format("Relay({}, {})", relay().url, relay().endpoint_id.fmt_short());
    case Kind::Custom: return fmt::format("Custom({})", custom().to_string());
  }
  return "?";
}

Addr FourTuple::remote() const {
  switch (kind()) {
    case Kind::Ip: return Addr::from(ip_path().remote);
    case Kind::Relay: return Addr::relay(relay_path().url, relay_path().endpoint_id);
    case Kind::Custom: return Addr(custom_path().remote);
  }
  std::abort();
}

AddrKind FourTuple::addr_kind() const {
  switch (kind()) {
    case Kind::Ip: return ip_path().remote.is_v4() ? AddrKind::ipv4() : AddrKind::ipv6();
    case Kind::Relay: return AddrKind::relay();
    case Kind::Custom: return AddrKind::custom(custom_path().remote.id);
  }
  std::abort();
}

TransportAddr FourTuple::remote_transport_addr() const {
  switch (kind()) {
    case Kind::Ip: return TransportAddr(ip_path().remote);
    case Kind::Relay: return TransportAddr(relay_path().url);
    case Kind::Custom: return TransportAddr(custom_path().remote);
  }
  std::abort();
}

LocalTransportAddr FourTuple::local_transport_addr() const {
  switch (kind()) {
    case Kind::Ip:
      if (ip_path().local) return LocalTransportAddr{*ip_path().local};
      return {};
    case Kind::Relay: return {};
    case Kind::Custom:
      if (custom_path().local) return LocalTransportAddr{*custom_path().local};
      return {};
  }
  std::abort();
}

std::string FourTuple::to_string() const {
  switch (kind()) {
    case Kind::Ip:
      if (ip_path().local) return fmt::format("Ip({}->{})", *ip_path().local, ip_path().remote);
      return fmt::format("Ip({})", ip_path().remote);
    case Kind::Relay: return fmt::format("Relay({}, {})", relay_path().url, relay_path().endpoint_id.fmt_short());
    case Kind::Custom:
      if (custom_path().local)
        return fmt::format("Custom({}->{})", custom_path().local->to_string(), custom_path().remote.to_string());
      return fmt::format("Custom({})", custom_path().remote.to_string());
  }
  return "?";
}

}  // namespace varrow::socket::transports

std::size_t std::hash<varrow::socket::transports::Addr>::operator()(
    const varrow::socket::transports::Addr& a) const noexcept {
  using K = varrow::socket::transports::Addr::Kind;
  switch (a.kind()) {
    case K::Ip: return std::hash<varrow::SocketAddr>()(a.ip());
    case K::Relay:
      return std::hash<varrow::RelayUrl>()(a.relay().url) * 31 + std::hash<varrow::EndpointId>()(a.relay().endpoint_id);
    case K::Custom: {
      std::size_t h = std::hash<std::uint64_t>()(a.custom().id) ^ 0x9e3779b97f4a7c15ull;
      for (auto b : a.custom().data) h = h * 131 + b;
      return h;
    }
  }
  return 0;
}
