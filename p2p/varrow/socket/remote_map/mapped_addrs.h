// The remote map's three mapped-address maps, shared by every remote state
// actor, and the translation of a path's four-tuple to the socket addresses
// the QUIC transport sees and back. Relay and custom remotes travel as their
// mapped IPv6 addresses at port 12345.
//
// Thread-safety: copies share the same maps; each map has its own lock, so
// any thread may translate.
#pragma once

#include <optional>
#include <string>

#include "varrow/quic/net_path.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/mapped_addr.h"
#include "varrow/socket/relay_addr_map.h"

namespace varrow::socket {

struct MappedAddrs {
  EndpointIdAddrMap endpoint_addrs;
  RelayAddrMap relay_addrs;
  CustomAddrMap custom_addrs;

  // The path as QUIC addresses it; relay and custom remotes get their
  // mapped address on first use.
  quic::NetworkPath to_mapped_tuple(const transports::FourTuple& path) const;
  // The four-tuple behind a QUIC path; none when its remote is an endpoint
  // id address or a mapped address this map never handed out.
  std::optional<transports::FourTuple> to_transport_tuple(const quic::NetworkPath& path) const;
  std::string debug() const;
};

// The transport address behind a socket address QUIC uses; none (logged as
// an error) for endpoint id addresses and unknown mapped addresses.
std::optional<transports::Addr> to_transport_addr(const SocketAddr& addr,
                                                  const RelayAddrMap& relay_addrs,
                                                  const CustomAddrMap& custom_addrs);

}  // namespace varrow::socket
