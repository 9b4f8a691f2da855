// An endpoint address: an endpoint's id with the ordered set of transport
// addresses it may be reached at (see transport_addr.h for the order).
//
// JSON form, as device records and tickets store it: an object with "id"
// (64 lower-case hex characters) and then "addrs", an array of the set in
// order, each element an object with exactly one member: "Relay" (the URL
// text), "Ip" (the socket address text) or "Custom" ({"id": number, "data":
// array of byte values}). Reading accepts the id in either hex case or its
// base32 form, ignores unknown members of the outer object, and sorts and
// de-duplicates the addresses into the set.
//
// The nlohmann-json forms live in endpoint_addr_json.h so that this header
// stays light. Plain values; safe to share between threads for reading.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "support/error.h"
#include "varrow/addr/transport_addr.h"
#include "varrow/key.h"

namespace varrow {

struct EndpointAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;

  explicit EndpointAddr(EndpointId endpoint_id) : id(endpoint_id) {}
  EndpointAddr(EndpointId endpoint_id, std::set<TransportAddr> transport_addrs)
      : id(endpoint_id), addrs(std::move(transport_addrs)) {}

  // The first relay URL of the set, if any.
  const RelayUrl* relay_url() const;
  // The IP socket addresses of the set, in set order.
  std::vector<SocketAddr> ip_addrs() const;

  // The compact JSON text of the form above.
  std::string to_json_text() const;
  // One JSON value in the form above, with only white space after it. Errors
  // name the fault ("missing field `id`", "unknown variant `X`, ...").
  static support::Result<EndpointAddr> from_json_text(std::string_view text);

  bool operator==(const EndpointAddr&) const = default;
};

}  // namespace varrow
