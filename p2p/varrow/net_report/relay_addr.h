// The socket address of a relay's QUIC address discovery port: the IP
// written in the relay URL, or the host's A or AAAA records through a
// staggered lookup of the endpoint's DNS resolver.
#pragma once

#include <chrono>
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/dns/resolver.h"

namespace varrow::net_report {

enum class GetRelayAddrError {
  InvalidHostname = 1,  // "No valid hostname in the relay URL"
  NoAddrFound,          // "No suitable relay address found for {url} ({A|AAAA})"
  DnsLookup,            // "DNS lookup failed", the attempts' errors as causes
  UnsupportedRelay,     // "Relay is not suitable"
  UnsupportedHttps,     // "HTTPS probes are not implemented"
  MissingPort,          // "No port available for this protocol"
};
const std::error_category& get_relay_addr_category();
inline std::error_code make_error_code(GetRelayAddrError e) { return {static_cast<int>(e), get_relay_addr_category()}; }

enum class IpFamily : std::uint8_t { V4, V6 };

// Each attempt of a staggered relay lookup gets this long.
inline constexpr std::chrono::seconds kDnsAttemptTimeout{3};

// The port the relay is dialled on when its QUIC settings say 0.
inline constexpr std::uint16_t kDefaultQadPort = 7842;

// Errors: GetRelayAddrError.
boost::asio::awaitable<support::Result<SocketAddr>> get_relay_addr(std::shared_ptr<dns::DnsResolver> resolver,
                                                                   const RelayConfig& relay, IpFamily family);

}  // namespace varrow::net_report

template <>
struct std::is_error_code_enum<varrow::net_report::GetRelayAddrError> : std::true_type {};
