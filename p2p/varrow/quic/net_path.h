// The addresses the QUIC transport works with. Every socket address it sees
// is IPv6: an IPv4 peer appears as its IPv4-mapped IPv6 address, so one
// value type serves both families. A network path pairs a remote socket
// address with an optional local IP (absent: the system picks the source).
// Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "varrow/addr/socket_addr.h"

namespace varrow::quic {

using Ip6 = std::array<std::uint8_t, 16>;

struct UdpAddr {
  Ip6 ip{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  static UdpAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static UdpAddr v6(const Ip6& ip, std::uint16_t port, std::uint32_t scope_id = 0);
  bool is_v4_mapped() const;
  std::array<std::uint8_t, 4> v4_bytes() const;  // REQUIRES: is_v4_mapped()
  std::string to_string() const;                  // "1.2.3.4:5" or "[::1]:5"
  auto operator<=>(const UdpAddr&) const = default;

  // The connection layer's socket address: IPv4 comes in as its mapped
  // form and goes out as plain IPv4; flow information is not kept.
  static UdpAddr from(const SocketAddr& a);
  SocketAddr to_socket_addr() const;
};

struct NetworkPath {
  UdpAddr remote;
  std::optional<Ip6> local;
  auto operator<=>(const NetworkPath&) const = default;
};

}  // namespace varrow::quic

template <>
struct fmt::formatter<varrow::quic::UdpAddr> : fmt::formatter<std::string_view> {
  auto format(const varrow::quic::UdpAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct std::hash<varrow::quic::UdpAddr> {
  std::size_t operator()(const varrow::quic::UdpAddr& a) const noexcept {
    std::size_t h = a.port ^ (std::size_t(a.scope_id) << 16);
    for (auto b : a.ip) h = h * 131 + b;
    return h;
  }
};
