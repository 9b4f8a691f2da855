/*
 * Reduces a sender's address to a fixed 16-byte key, so that addresses counted as one source
 * compare equal and hash alike.
 */
#include "varrow/quic/source_key.h"

#include <algorithm>
#include <cstring>

#include "varrow/socket/mapped_addr.h"

namespace varrow::quic {

SourceKey source_key(const UdpAddr& from) {
  SourceKey k;
  if (from.is_v4_mapped()) {
    const auto v4 = from.v4_bytes();
    std::memcpy(k.bytes.data(), v4.data(), v4.size());
    // Apart from every IPv6 /64 whose first bytes these are.
    k.bytes[15] = 4;
  } else if (std::equal(socket::kMappedAddrPrefix.begin(), socket::kMappedAddrPrefix.end(), from.ip.begin())) {
    k.bytes = from.ip;
  } else {
    // Bytes 8 to 15 stay zero, so hosts within one /64 share a key.
    std::memcpy(k.bytes.data(), from.ip.data(), 8);
  }
  return k;
}

}  // namespace varrow::quic
