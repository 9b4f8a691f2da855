#include "varrow/socket/mapped_addr.h"

#include <sodium.h>

namespace varrow::socket {

namespace detail {

std::array<std::uint8_t, 8> random_tail() {
  std::array<std::uint8_t, 8> out;
  randombytes_buf(out.data(), out.size());
  return out;
}

std::optional<std::uint16_t> mapped_subnet(const Ipv6Bytes& bytes) {
  for (std::size_t i = 0; i < kMappedAddrPrefix.size(); ++i)
    if (bytes[i] != kMappedAddrPrefix[i]) return std::nullopt;
  return static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
}

}  // namespace detail

MultipathMappedAddr MultipathMappedAddr::from(const SocketAddr& addr) {
  if (!addr.is_v6()) return MultipathMappedAddr(addr);
  const auto& bytes = addr.ip().v6_octets();
  switch (detail::mapped_subnet(bytes).value_or(0xffff)) {
    case static_cast<std::uint16_t>(MappedSubnet::EndpointId):
      return MultipathMappedAddr(*EndpointIdMappedAddr::from_bytes(bytes));
    case static_cast<std::uint16_t>(MappedSubnet::Relay):
      return MultipathMappedAddr(*RelayMappedAddr::from_bytes(bytes));
    case static_cast<std::uint16_t>(MappedSubnet::Custom):
      return MultipathMappedAddr(*CustomMappedAddr::from_bytes(bytes));
    default:
      return MultipathMappedAddr(addr);
  }
}

std::size_t MappedKeyHash::operator()(const CustomAddr& a) const noexcept {
  std::size_t h = std::hash<std::uint64_t>()(a.id);
  for (auto b : a.data) h = h * 131 + b;
  return h;
}

}  // namespace varrow::socket
