/*
 * Sorts an address by its bytes alone, with IPv4 and IPv6 each tested against their own ranges.
 */
#include "home/house.h"

#include <algorithm>

namespace qiv_home::house {

namespace {

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool private_v4(const varrow::Ipv4Bytes& o) {
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

}  // namespace

bool in_house(const varrow::IpAddr& addr) {
  if (addr.is_v4()) {
    auto o = addr.v4_octets();
    return private_v4(o) || o[0] == 127 || (o[0] == 169 && o[1] == 254);
  }
  const auto& b = addr.v6_octets();
  static constexpr varrow::Ipv6Bytes kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return true;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  return mapped && private_v4({b[12], b[13], b[14], b[15]});
}

}  // namespace qiv_home::house
