// Building and binding the node's endpoint from the environment: the device
// key, the protocol identifiers, the relays (the default infrastructure's,
// or the own relays of QIV_P2P_RELAY with the token of QIV_P2P_RELAY_TOKEN),
// the extra certificate roots of QIV_P2P_RELAY_CA, and the UDP bind
// addresses 0.0.0.0 and [::] on the node's port, with a random port when
// that one is taken; with QIV_P2P_RELAY_ONLY no UDP socket at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "serve/service.h"
#include "support/error.h"
#include "varrow/endpoint/builder.h"

namespace qiv_p2p::serve {

inline constexpr std::uint16_t kDefaultPort = 47319;

// A port setting: decimal digits with one optional leading "+", 0 to
// 65535. Errors: "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type".
support::Result<std::uint16_t> parse_port(std::string_view text);

// The builder for `port` (none: the system picks the ports).
support::Result<varrow::endpoint::Builder> endpoint_builder(std::optional<std::uint16_t> port);

// Builds and binds; on a failed bind prints the "port {} is taken" line and
// binds random ports instead.
Task<support::Result<varrow::endpoint::Endpoint>> bind_endpoint(std::uint16_t port);

}  // namespace qiv_p2p::serve
