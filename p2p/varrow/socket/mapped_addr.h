// Mapped addresses: the IPv6 addresses that stand in for destinations that
// have no IP address of their own, so that QUIC can address them. A remote
// endpoint, one (relay, endpoint) pair and one custom-transport address each
// get an address under the unique-local prefix fd15:070a:510b::/48, which no
// real network uses. The peer transports classify every destination by the
// same scheme, so its layout is fixed:
//
//   bytes 0-5   fd 15 07 0a 51 0b   the prefix
//   bytes 6-7   subnet, big endian  0 endpoint id, 1 relay, 3 custom;
//                                   every other value is unassigned
//   bytes 8-15  random              drawn when the address is generated
//
// Only the 16 address bytes carry meaning. Handed to QUIC as a socket
// address, a mapped address has port 12345, flow information 0 and scope 0.
// Example: a relay path drawn with the tail 8c 3e 00 12 9a 07 b1 44 is
// [fd15:70a:510b:1:8c3e:12:9a07:b144]:12345. The awkward case: the prefix
// with subnet 2 (or any other unassigned one) is no mapped address at all,
// so it classifies as a plain IP address.
//
// An AddrMap hands out one mapped address per key and translates back. Its
// entries are never removed, so a key keeps its address for the map's life.
// Relay pairs have a map of their own that forgets (relay_addr_map.h).
//
// Thread-safety: the address types are plain values. An AddrMap is a shared
// handle; copies share one map guarded by one mutex, and `get` and `lookup`
// may be called from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/log.h"
#include "varrow/addr/relay_url.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/addr/transport_addr.h"
#include "varrow/key.h"

namespace varrow::socket {

inline constexpr std::array<std::uint8_t, 6> kMappedAddrPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
inline constexpr std::uint16_t kMappedAddrPort = 12345;

enum class MappedSubnet : std::uint16_t { EndpointId = 0, Relay = 1, Custom = 3 };

namespace detail {

// Eight bytes from the system's cryptographically secure generator.
std::array<std::uint8_t, 8> random_tail();
// The subnet of 16 address bytes under the prefix; none outside it.
std::optional<std::uint16_t> mapped_subnet(const Ipv6Bytes& bytes);

template <class Tag>
class MappedAddrOf {
 public:
  static constexpr MappedSubnet kSubnet = Tag::kSubnet;

  // A fresh address of this type; uniqueness is the AddrMap's business.
  static MappedAddrOf generate() {
    Ipv6Bytes b{};
    for (std::size_t i = 0; i < kMappedAddrPrefix.size(); ++i) b[i] = kMappedAddrPrefix[i];
    auto subnet = static_cast<std::uint16_t>(kSubnet);
    b[6] = static_cast<std::uint8_t>(subnet >> 8);
    b[7] = static_cast<std::uint8_t>(subnet & 0xff);
    auto tail = random_tail();
    for (std::size_t i = 0; i < tail.size(); ++i) b[8 + i] = tail[i];
    return MappedAddrOf(b);
  }
  // The address when `bytes` lie under the prefix with this type's subnet.
  static std::optional<MappedAddrOf> from_bytes(const Ipv6Bytes& bytes) {
    if (mapped_subnet(bytes) != static_cast<std::uint16_t>(kSubnet)) return std::nullopt;
    return MappedAddrOf(bytes);
  }
  static std::optional<MappedAddrOf> from_ip(const IpAddr& ip) {
    if (!ip.is_v6()) return std::nullopt;
    return from_bytes(ip.v6_octets());
  }

  const Ipv6Bytes& octets() const { return bytes_; }
  IpAddr ip() const { return IpAddr::v6(bytes_); }
  // The form QUIC sees: port 12345, no flow information, scope 0.
  SocketAddr socket_addr() const { return SocketAddr::v6(bytes_, kMappedAddrPort); }
  // "EndpointIdMappedAddr(fd15:70a:510b::1)"
  std::string debug() const { return fmt::format("{}({})", Tag::kName, ip()); }

  auto operator<=>(const MappedAddrOf&) const = default;

 private:
  explicit MappedAddrOf(const Ipv6Bytes& b) : bytes_(b) {}
  Ipv6Bytes bytes_;
};

struct EndpointIdTag {
  static constexpr MappedSubnet kSubnet = MappedSubnet::EndpointId;
  static constexpr std::string_view kName = "EndpointIdMappedAddr";
};
struct RelayTag {
  static constexpr MappedSubnet kSubnet = MappedSubnet::Relay;
  static constexpr std::string_view kName = "RelayMappedAddr";
};
struct CustomTag {
  static constexpr MappedSubnet kSubnet = MappedSubnet::Custom;
  static constexpr std::string_view kName = "CustomMappedAddr";
};

}  // namespace detail

// Stands for a remote endpoint: QUIC dials it, and the remote's state actor
// picks the real paths behind it.
using EndpointIdMappedAddr = detail::MappedAddrOf<detail::EndpointIdTag>;
// Stands for one remote endpoint reached through one relay server.
using RelayMappedAddr = detail::MappedAddrOf<detail::RelayTag>;
// Stands for one address of a custom transport. `from_ip` fails for IPv4
// and for every IPv6 address outside the custom subnet.
using CustomMappedAddr = detail::MappedAddrOf<detail::CustomTag>;

// The mapped address types: values with a `generate`.
template <class T>
concept MappedAddr = requires {
  { T::generate() } -> std::same_as<T>;
};

// A socket address as QUIC sees it, classified.
class MultipathMappedAddr {
 public:
  enum class Kind : std::uint8_t { Mixed, Relay, Ip, Custom };

  // IPv4 is Ip; IPv6 under the prefix is Mixed, Relay or Custom by subnet;
  // everything else (the prefix with an unassigned subnet too) is Ip.
  static MultipathMappedAddr from(const SocketAddr& addr);

  MultipathMappedAddr(EndpointIdMappedAddr a) : v_(a) {}
  MultipathMappedAddr(RelayMappedAddr a) : v_(a) {}
  MultipathMappedAddr(SocketAddr a) : v_(a) {}
  MultipathMappedAddr(CustomMappedAddr a) : v_(a) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const EndpointIdMappedAddr& mixed() const { return std::get<EndpointIdMappedAddr>(v_); }  // REQUIRES: Mixed
  const RelayMappedAddr& relay() const { return std::get<RelayMappedAddr>(v_); }            // REQUIRES: Relay
  const SocketAddr& ip() const { return std::get<SocketAddr>(v_); }                         // REQUIRES: Ip
  const CustomMappedAddr& custom() const { return std::get<CustomMappedAddr>(v_); }         // REQUIRES: Custom

  bool operator==(const MultipathMappedAddr&) const = default;

 private:
  std::variant<EndpointIdMappedAddr, RelayMappedAddr, SocketAddr, CustomMappedAddr> v_;
};

// Hashes of the map keys and values; not security-relevant.
struct MappedKeyHash {
  std::size_t operator()(const EndpointId& id) const noexcept { return std::hash<EndpointId>()(id); }
  std::size_t operator()(const std::pair<RelayUrl, EndpointId>& k) const noexcept {
    return std::hash<RelayUrl>()(k.first) * 31 + std::hash<EndpointId>()(k.second);
  }
  std::size_t operator()(const CustomAddr& a) const noexcept;
  template <class Tag>
  std::size_t operator()(const detail::MappedAddrOf<Tag>& a) const noexcept {
    std::size_t h;  // the random tail is a good hash on its own
    std::memcpy(&h, a.octets().data() + 8, sizeof h);
    return h;
  }
};

template <class Key, MappedAddr Value>
class AddrMap {
 public:
  AddrMap() : inner_(std::make_shared<Inner>()) {}

  // The address of `key`, made on first use; two concurrent first calls for
  // one key get one address. A drawn address that is already in use is
  // drawn again.
  Value get(const Key& key) const {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->addrs.find(key); it != inner_->addrs.end()) return it->second;
    Value addr = Value::generate();
    while (inner_->lookup.contains(addr)) addr = Value::generate();
    inner_->addrs.emplace(key, addr);
    inner_->lookup.emplace(addr, key);
    QIV_TRACE("varrow::socket::mapped_addrs", "generated new addr addr={} key={}", addr.debug(), key_text(key));
    return addr;
  }

  // The key `addr` was handed out for; none when it never was.
  std::optional<Key> lookup(const Value& addr) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->lookup.find(addr);
    if (it == inner_->lookup.end()) return std::nullopt;
    return it->second;
  }

  std::size_t size() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->addrs.size();
  }

 private:
  // The two maps are exact inverses and change together under the mutex.
  struct Inner {
    std::mutex mutex;
    std::unordered_map<Key, Value, MappedKeyHash> addrs;
    std::unordered_map<Value, Key, MappedKeyHash> lookup;
  };

  static std::string key_text(const EndpointId& id) { return id.fmt_short(); }
  static std::string key_text(const std::pair<RelayUrl, EndpointId>& k) {
    return fmt::format("({}, {})", k.first, k.second.fmt_short());
  }
  static std::string key_text(const CustomAddr& a) { return a.to_string(); }

  std::shared_ptr<Inner> inner_;
};

using EndpointIdAddrMap = AddrMap<EndpointId, EndpointIdMappedAddr>;
using CustomAddrMap = AddrMap<CustomAddr, CustomMappedAddr>;

}  // namespace varrow::socket
