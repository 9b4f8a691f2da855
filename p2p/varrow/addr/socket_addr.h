// IP socket addresses as the connection layer's addresses carry them: an
// IPv4 or IPv6 address with a port, and for IPv6 the flow information and
// scope id. A small value type of our own so that address headers need no
// networking library; the socket code converts to and from its endpoint types
// through the raw fields.
//
// Text form: "1.2.3.4:80", or "[2001:db8::1]:80" (with "%scope" inside the
// brackets when the scope id is not 0). IPv6 addresses are written in their
// shortest form (RFC 5952), IPv4-mapped ones as "::ffff:1.2.3.4".
//
// Ordering: IPv4 before IPv6; within a family by address bytes, then port
// (then flow information and scope id for IPv6).
//
// Plain values; safe to share between threads for reading.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varrow {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// An IP address of either family.
class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(const Ipv4Bytes& octets);
  static IpAddr v6(const Ipv6Bytes& octets);
  // "1.2.3.4" or "2001:db8::1" (no brackets, no scope); none otherwise.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  Ipv4Bytes v4_octets() const;          // REQUIRES: is_v4()
  const Ipv6Bytes& v6_octets() const;   // REQUIRES: is_v6()
  bool is_unspecified() const;

  std::string to_string() const;

  auto operator<=>(const IpAddr&) const = default;

 private:
  bool v6_ = false;         // declared first: IPv4 sorts before IPv6
  Ipv6Bytes bytes_{};       // IPv4 uses the first four bytes
};

class SocketAddr {
 public:
  SocketAddr() = default;  // 0.0.0.0:0
  SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0);
  static SocketAddr v4(const Ipv4Bytes& octets, std::uint16_t port);
  static SocketAddr v6(const Ipv6Bytes& octets, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0);
  // The text form above; none for anything else (no blanks, no host names).
  static std::optional<SocketAddr> parse(std::string_view text);

  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t flowinfo() const { return flowinfo_; }  // IPv6 only; 0 for IPv4
  std::uint32_t scope_id() const { return scope_id_; }  // IPv6 only; 0 for IPv4
  bool is_v4() const { return ip_.is_v4(); }
  bool is_v6() const { return ip_.is_v6(); }

  std::string to_string() const;

  auto operator<=>(const SocketAddr&) const = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

namespace detail {
// RFC 5952 text of 16 address bytes; `dotted_mapped` writes IPv4-mapped
// addresses with a dotted tail (socket addresses do, URL hosts do not).
std::string ipv6_text(const Ipv6Bytes& bytes, bool dotted_mapped);
// Strict textual IPv6 address (hex groups, one "::", optional dotted tail).
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);
// Strict dotted-quad IPv4 address (four decimal octets, no leading zeros).
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);
}  // namespace detail

}  // namespace varrow

template <>
struct std::hash<varrow::SocketAddr> {
  std::size_t operator()(const varrow::SocketAddr& a) const noexcept;
};

template <>
struct fmt::formatter<varrow::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const varrow::IpAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<varrow::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const varrow::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
