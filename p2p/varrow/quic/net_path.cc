/*
 * Builds, tests, prints and converts the transport's IPv6-shaped address, in which IPv4 is ten
 * zero bytes, two 0xff bytes and the four address bytes, so the family can be read back from the
 * bytes alone.
 */
#include "varrow/quic/net_path.h"

#include <arpa/inet.h>

#include <cstring>

namespace varrow::quic {

UdpAddr UdpAddr::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  UdpAddr u;
  u.ip[10] = 0xff;
  u.ip[11] = 0xff;
  std::memcpy(u.ip.data() + 12, a.data(), 4);
  u.port = port;
  return u;
}

UdpAddr UdpAddr::v6(const Ip6& ip, std::uint16_t port, std::uint32_t scope_id) { return {ip, port, scope_id}; }

bool UdpAddr::is_v4_mapped() const {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::array<std::uint8_t, 4> UdpAddr::v4_bytes() const { return {ip[12], ip[13], ip[14], ip[15]}; }

std::string UdpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (is_v4_mapped()) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  // Scope id 0 means none and is not printed; scope id 3 shows as %3 before the closing bracket.
  if (scope_id) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

UdpAddr UdpAddr::from(const SocketAddr& a) {
  if (a.is_v4()) return v4(a.ip().v4_octets(), a.port());
  return v6(a.ip().v6_octets(), a.port(), a.scope_id());
}

// The mapped test comes first so that an IPv4 peer goes back out as IPv4, without a scope id.
SocketAddr UdpAddr::to_socket_addr() const {
  if (is_v4_mapped()) return SocketAddr::v4(v4_bytes(), port);
  return SocketAddr::v6(ip, port, 0, scope_id);
}

}  // namespace varrow::quic
