/*
 * Translates paths between the transport's own addressing and the IPv6-shaped addresses that QUIC
 * works with. Real IP addresses pass through with small adjustments, while relay and custom
 * addresses are swapped for mapped ones through the shared address maps. Going out,
 * to_mapped_tuple may create a mapping; coming back, to_transport_addr can only look one up, so it
 * fails for an address the maps do not know.
 */
#include "varrow/socket/remote_map/mapped_addrs.h"

#include "support/log.h"

namespace varrow::socket {
namespace {

constexpr std::string_view kTarget = "varrow::socket::remote_map";

// Scope ids only mean something for link-local and multicast addresses; a
// stale one on a global address would make the send fail.
bool keeps_scope(const Ipv6Bytes& b) {
  // The mask keeps the top two bits of the second byte, which matches fe80::/10: febf:: passes
  // (0xbf & 0xc0 is 0x80), fec0:: does not. A first byte of 0xff is multicast.
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

// All mapped addresses share one port; what tells them apart is in the address bytes.
quic::UdpAddr mapped_socket(const Ipv6Bytes& bytes) {
  return quic::UdpAddr::v6(bytes, kMappedAddrPort);
}

}  // namespace

quic::NetworkPath MappedAddrs::to_mapped_tuple(const transports::FourTuple& path) const {
  using Kind = transports::FourTuple::Kind;
  switch (path.kind()) {
    case Kind::Ip: {
      const auto& p = path.ip_path();
      SocketAddr remote = p.remote;
      if (remote.is_v6()) {
        const auto& b = remote.ip().v6_octets();
        // Rebuilt with flow information 0, so two forms of a remote that differ only there, or in
        // a meaningless scope, give the same QUIC path.
        remote = SocketAddr::v6(b, remote.port(), 0, keeps_scope(b) ? remote.scope_id() : 0);
      }
      std::optional<quic::Ip6> local;
      // Port 0 is a filler: the conversion needs a socket address, but just the IP part is kept.
      if (p.local) local = quic::UdpAddr::from(SocketAddr(*p.local, 0)).ip;
      return {quic::UdpAddr::from(remote), local};
    }
    case Kind::Relay: {
      const auto& r = path.relay_path();
      // Makes the mapping on first use. A relay path has no local part, which is why
      // to_transport_tuple ignores path.local for relays.
      return {mapped_socket(relay_addrs.get({r.url, r.endpoint_id}).octets()), std::nullopt};
    }
    case Kind::Custom: {
      const auto& c = path.custom_path();
      std::optional<quic::Ip6> local;
      if (c.local) local = custom_addrs.get(*c.local).octets();
      return {mapped_socket(custom_addrs.get(c.remote).octets()), local};
    }
  }
  std::abort();
}

std::optional<transports::FourTuple> MappedAddrs::to_transport_tuple(
    const quic::NetworkPath& path) const {
  // The remote address alone decides the kind of path; the local bytes are then read according to
  // that kind.
  auto remote = to_transport_addr(path.remote.to_socket_addr(), relay_addrs, custom_addrs);
  if (!remote) return std::nullopt;
  switch (remote->kind()) {
    case transports::Addr::Kind::Ip: {
      std::optional<IpAddr> local;
      if (path.local) local = quic::UdpAddr::v6(*path.local, 0).to_socket_addr().ip();
      return transports::FourTuple::ip(remote->ip(), local);
    }
    case transports::Addr::Kind::Relay:
      return transports::FourTuple::relay(remote->relay().url, remote->relay().endpoint_id);
    case transports::Addr::Kind::Custom: {
      std::optional<CustomAddr> local;
      // A local address that does not parse or is not in the map merely leaves the local side
      // empty, whereas an unknown remote fails the whole conversion.
      if (path.local)
        if (auto m = CustomMappedAddr::from_bytes(*path.local)) local = custom_addrs.lookup(*m);
      return transports::FourTuple::custom(remote->custom(), std::move(local));
    }
  }
  // Each kind returns from within the switch, so this is reached only by a value outside the enum.
  std::abort();
}

std::string MappedAddrs::debug() const {
  return fmt::format(
      "MappedAddrs {{ endpoint_addrs: {} entries, relay_addrs: {} entries, custom_addrs: {} "
      "entries }}",
      endpoint_addrs.size(), relay_addrs.size(), custom_addrs.size());
}

std::optional<transports::Addr> to_transport_addr(const SocketAddr& addr,
                                                  const RelayAddrMap& relay_addrs,
                                                  const CustomAddrMap& custom_addrs) {
  // The kind is told from the address itself; the maps are consulted afterwards, and just for
  // relay and custom addresses.
  auto m = MultipathMappedAddr::from(addr);
  switch (m.kind()) {
    case MultipathMappedAddr::Kind::Mixed:
      QIV_ERROR(
          kTarget,
          "Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
      return std::nullopt;
    case MultipathMappedAddr::Kind::Relay:
      // A hit also marks the pair as used, so converting its address keeps it from ageing out. A
      // miss can mean that the pair was dropped after the address was handed out.
      if (auto key = relay_addrs.lookup(m.relay()))
        return transports::Addr::relay(key->first, key->second);
      QIV_ERROR(kTarget, "Failed to convert addr to transport addr: Unknown relay mapped addr");
      return std::nullopt;
    case MultipathMappedAddr::Kind::Custom:
      if (auto key = custom_addrs.lookup(m.custom())) return transports::Addr(*key);
      QIV_ERROR(kTarget, "Failed to convert addr to transport addr: Unknown custom mapped addr");
      return std::nullopt;
    case MultipathMappedAddr::Kind::Ip:
      return transports::Addr::from(m.ip());
  }
  std::abort();
}

}  // namespace varrow::socket
