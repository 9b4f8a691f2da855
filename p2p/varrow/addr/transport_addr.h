// The ways to reach an endpoint: a relay server's URL, a direct IP socket
// address, or an address of a custom transport (a transport id and opaque
// bytes that only that transport reads).
//
// Ordering, which is the order of an endpoint address's set: relay URLs
// first, then IP socket addresses (IPv4 before IPv6, each by address and then
// port), then custom addresses (by transport id, then bytes).
//
// Plain values; safe to share between threads for reading.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varrow/addr/relay_url.h"
#include "varrow/addr/socket_addr.h"

namespace varrow {

struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;

  // "{id in hex}_{data in hex}", lower case, e.g. "2a_0102ff".
  std::string to_string() const;
  static std::optional<CustomAddr> parse(std::string_view text);

  auto operator<=>(const CustomAddr&) const = default;
};

class TransportAddr {
 public:
  enum class Kind : std::uint8_t { Relay, Ip, Custom };  // the order of the set

  TransportAddr(RelayUrl url) : v_(std::move(url)) {}
  TransportAddr(SocketAddr addr) : v_(addr) {}
  TransportAddr(CustomAddr addr) : v_(std::move(addr)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_relay() const { return kind() == Kind::Relay; }
  bool is_ip() const { return kind() == Kind::Ip; }
  bool is_custom() const { return kind() == Kind::Custom; }
  const RelayUrl& relay() const { return std::get<RelayUrl>(v_); }      // REQUIRES: is_relay()
  const SocketAddr& ip() const { return std::get<SocketAddr>(v_); }     // REQUIRES: is_ip()
  const CustomAddr& custom() const { return std::get<CustomAddr>(v_); } // REQUIRES: is_custom()

  // "Relay(url)", "Ip(addr)" or "Custom(addr)".
  std::string to_string() const;

  auto operator<=>(const TransportAddr&) const = default;
  bool operator==(const TransportAddr&) const = default;

 private:
  std::variant<RelayUrl, SocketAddr, CustomAddr> v_;
};

}  // namespace varrow

template <>
struct fmt::formatter<varrow::TransportAddr> : fmt::formatter<std::string_view> {
  auto format(const varrow::TransportAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
