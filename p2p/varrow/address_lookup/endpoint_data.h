// What an endpoint publishes about itself through its address lookup
// services, and what a lookup finds about another: its transport addresses
// (relay URLs, direct IP socket addresses, custom addresses) and an optional
// user-data text; with the endpoint id, the endpoint info.
//
// Plain values; safe to share between threads for reading.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "varrow/addr/transport_addr.h"
#include "varrow/key.h"

namespace varrow::address_lookup {

struct EndpointData {
  std::set<TransportAddr> addrs;
  std::optional<std::string> user_data;

  bool operator==(const EndpointData&) const = default;
  // "EndpointData { addrs: [..], user_data: Some(..) }"
  std::string debug() const;
};

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;

  bool operator==(const EndpointInfo&) const = default;
  std::string debug() const;
};

// Chooses which of the endpoint's own addresses are published: receives
// the full set and returns the set to publish.
using AddrFilter = std::function<std::set<TransportAddr>(const std::set<TransportAddr>&)>;

}  // namespace varrow::address_lookup
