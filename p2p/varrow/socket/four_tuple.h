// The transport records the socket speaks in: `Addr` (the address of a
// transport peer), `AddrKind` (its kind, which keys the path biases),
// `FourTuple` (the network path of one QUIC path) and `LocalTransportAddr`
// (the local side of a path).
//
// These are the minimal forms the path code needs until the transports
// module provides its own records of the same names; they follow the same
// rules (IPv4-mapped sources become IPv4, equality over every field).
//
// Plain values; safe to share between threads for reading.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "varrow/addr/relay_url.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/addr/transport_addr.h"
#include "varrow/key.h"

namespace varrow::socket::transports {

struct RelayAddr {
  RelayUrl url;
  EndpointId endpoint_id;
  auto operator<=>(const RelayAddr&) const = default;
};

class AddrKind {
 public:
  enum class Tag : std::uint8_t { IpV4, IpV6, Relay, Custom };
  static AddrKind ipv4() { return AddrKind(Tag::IpV4, 0); }
  static AddrKind ipv6() { return AddrKind(Tag::IpV6, 0); }
  static AddrKind relay() { return AddrKind(Tag::Relay, 0); }
  static AddrKind custom(std::uint64_t transport_id) { return AddrKind(Tag::Custom, transport_id); }

  Tag tag() const { return tag_; }
  std::uint64_t custom_id() const { return id_; }  // 0 unless Custom
  // "IpV4", "IpV6", "Relay", "Custom(7)"
  std::string debug() const;

  auto operator<=>(const AddrKind&) const = default;

 private:
  AddrKind(Tag t, std::uint64_t id) : tag_(t), id_(id) {}
  Tag tag_;
  std::uint64_t id_;
};

class Addr {
 public:
  enum class Kind : std::uint8_t { Ip, Relay, Custom };

  // An IPv4-mapped IPv6 address becomes the IPv4 address with its port.
  static Addr from(const SocketAddr& addr);
  static Addr relay(RelayUrl url, EndpointId endpoint_id) { return Addr(RelayAddr{std::move(url), endpoint_id}); }
  explicit Addr(CustomAddr addr) : v_(std::move(addr)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_ip() const { return kind() == Kind::Ip; }
  bool is_relay() const { return kind() == Kind::Relay; }
  bool is_custom() const { return kind() == Kind::Custom; }
  const SocketAddr& ip() const { return std::get<SocketAddr>(v_); }      // REQUIRES: is_ip()
  const RelayAddr& relay() const { return std::get<RelayAddr>(v_); }     // REQUIRES: is_relay()
  const CustomAddr& custom() const { return std::get<CustomAddr>(v_); }  // REQUIRES: is_custom()

  // "Ip(1.2.3.4:5)", "Relay(https://r.example/, 0123456789)", "Custom(7_0102)"
  std::string debug() const;

  bool operator==(const Addr&) const = default;

 private:
  explicit Addr(SocketAddr a) : v_(a) {}
  explicit Addr(RelayAddr a) : v_(std::move(a)) {}
  std::variant<SocketAddr, RelayAddr, CustomAddr> v_;
};

// The local side of a path: an IP for direct paths (when one was chosen), a
// custom address for custom paths (when the transport has one), nothing
// otherwise.
struct LocalTransportAddr {
  std::variant<std::monostate, IpAddr, CustomAddr> v;
  bool operator==(const LocalTransportAddr&) const = default;
};

class FourTuple {
 public:
  enum class Kind : std::uint8_t { Ip, Relay, Custom };
  struct IpPath {
    SocketAddr remote;
    std::optional<IpAddr> local;
    bool operator==(const IpPath&) const = default;
  };
  struct CustomPath {
    CustomAddr remote;
    std::optional<CustomAddr> local;
    bool operator==(const CustomPath&) const = default;
  };

  static FourTuple ip(SocketAddr remote, std::optional<IpAddr> local = std::nullopt) {
    return FourTuple(IpPath{remote, local});
  }
  static FourTuple relay(RelayUrl url, EndpointId endpoint_id) { return FourTuple(RelayAddr{std::move(url), endpoint_id}); }
  static FourTuple custom(CustomAddr remote, std::optional<CustomAddr> local = std::nullopt) {
    return FourTuple(CustomPath{std::move(remote), std::move(local)});
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_ip() const { return kind() == Kind::Ip; }
  bool is_relay() const { return kind() == Kind::Relay; }
  const IpPath& ip_path() const { return std::get<IpPath>(v_); }              // REQUIRES: is_ip()
  const RelayAddr& relay_path() const { return std::get<RelayAddr>(v_); }     // REQUIRES: is_relay()
  const CustomPath& custom_path() const { return std::get<CustomPath>(v_); }  // REQUIRES: Custom

  // The remote side as a transport peer address.
  Addr remote() const;
  // The kind of the remote side: IpV4 or IpV6 by the address family.
  AddrKind addr_kind() const;
  // The remote side as an endpoint's transport address (the relay URL
  // without the endpoint id) and the local side.
  TransportAddr remote_transport_addr() const;
  LocalTransportAddr local_transport_addr() const;

  // "Ip(1.2.3.4:5)", "Ip(10.0.0.2->1.2.3.4:5)", "Relay(url, short id)",
  // "Custom(remote)" or "Custom(local->remote)".
  std::string to_string() const;

  bool operator==(const FourTuple&) const = default;

 private:
  explicit FourTuple(IpPath p) : v_(std::move(p)) {}
  explicit FourTuple(RelayAddr p) : v_(std::move(p)) {}
  explicit FourTuple(CustomPath p) : v_(std::move(p)) {}
  std::variant<IpPath, RelayAddr, CustomPath> v_;
};

}  // namespace varrow::socket::transports

template <>
struct std::hash<varrow::socket::transports::Addr> {
  std::size_t operator()(const varrow::socket::transports::Addr& a) const noexcept;
};
template <>
struct std::hash<varrow::socket::transports::AddrKind> {
  std::size_t operator()(const varrow::socket::transports::AddrKind& k) const noexcept {
    return std::hash<std::uint64_t>()(k.custom_id() * 4 + static_cast<std::uint64_t>(k.tag()));
  }
};
template <>
struct fmt::formatter<varrow::socket::transports::FourTuple> : fmt::formatter<std::string_view> {
  auto format(const varrow::socket::transports::FourTuple& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
