// The TLS server name of an endpoint: the endpoint id in lower-case base32hex
// followed by ".varrow.invalid". The dialling side writes the id it expects
// into the name, and its verifier refuses any other key; the name never goes
// on the wire. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varrow/key.h"

namespace varrow::tls::name {

inline constexpr std::string_view kSuffix = ".varrow.invalid";

std::string encode(const EndpointId& id);
// The endpoint id a server name names, or none: exactly three labels, the
// second "varrow" and the third "invalid", and a first label of base32hex
// (either case) that decodes to a valid Ed25519 public key (small order
// refused).
std::optional<EndpointId> decode(std::string_view server_name);

// The endpoint id of 32 key bytes when they are a valid Ed25519 point of
// the prime-order subgroup (small order refused), or none. The check costs
// a scalar multiplication and dials meet the same few keys again and again,
// so the last keys that passed are remembered (thread-safe).
std::optional<EndpointId> checked_key(std::span<const std::uint8_t, 32> bytes);

}  // namespace varrow::tls::name
