// Names the socket layer's tests give endpoints and addresses: the id of
// a key made from one byte, and addresses and IP four-tuples from their
// texts (which the test knows to be valid).
#pragma once

#include <cstdint>

#include "varrow/key.h"
#include "varrow/socket/four_tuple.h"

namespace varrow::socket::testing {

inline EndpointId key(int n) {
  return SecretKey::from_bytes({static_cast<std::uint8_t>(n)}).public_key();
}
inline SocketAddr sa(const char* text) {
  return *SocketAddr::parse(text);
}
inline transports::FourTuple ip(const char* text) {
  return transports::FourTuple::ip(sa(text));
}

}  // namespace varrow::socket::testing
