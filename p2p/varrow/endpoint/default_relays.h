// The default infrastructure's settings: the built-in relay maps
// (production: North America east and west, Europe, Asia-Pacific; staging:
// North America east and Europe), the DNS origin domains under which the
// infrastructure publishes endpoint information, and the switch to the
// staging infrastructure.
//
// The host names are settings of a deployment, not facts of the protocol.
// The values built in are placeholders under the reserved ".invalid" domain,
// so an endpoint never reaches a server by accident; each one is replaced
// by the environment variable named beside it: a host name (with or without
// the final dot), or for a relay a whole http or https URL (so that a
// stand-in on a port of its own can take a relay's place). A value that is
// neither is refused with an error line and the placeholder is kept.
//
// Every built-in relay configuration: scheme "https", the host written as a
// fully qualified name with a trailing dot, QUIC address discovery on port
// 7842, no access token. Each call returns a new object.
//
// Thread-safety: pure functions of the environment; safe from any thread
// (as long as nothing changes the environment meanwhile).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varrow/endpoint/relay_map.h"

namespace varrow::defaults {

inline constexpr std::uint16_t kDefaultRelayQuicPort = 7842;

// One relay setting: its environment variable and its placeholder host.
struct RelayHostSetting {
  std::string_view variable;
  std::string_view placeholder;
};

namespace prod {
inline constexpr RelayHostSetting kNaEast{"VARROW_RELAY_NA_EAST", "na-east.relay.qiv-p2p.invalid."};
inline constexpr RelayHostSetting kNaWest{"VARROW_RELAY_NA_WEST", "na-west.relay.qiv-p2p.invalid."};
inline constexpr RelayHostSetting kEu{"VARROW_RELAY_EU", "eu.relay.qiv-p2p.invalid."};
inline constexpr RelayHostSetting kAp{"VARROW_RELAY_AP", "ap.relay.qiv-p2p.invalid."};
inline constexpr RelayHostSetting kDnsOrigin{"VARROW_DNS_ORIGIN", "dns.qiv-p2p.invalid."};

RelayConfig default_na_east_relay();
RelayConfig default_na_west_relay();
RelayConfig default_eu_relay();
RelayConfig default_ap_relay();
// The four relays above.
RelayMap default_relay_map();
// The DNS zone publishing endpoint information, fully qualified ("...").
std::string default_dns_origin_domain();
}  // namespace prod

namespace staging {
inline constexpr RelayHostSetting kNaEast{"VARROW_STAGING_RELAY_NA_EAST",
                                          "na-east.staging-relay.qiv-p2p.invalid."};
inline constexpr RelayHostSetting kEu{"VARROW_STAGING_RELAY_EU",
                                      "eu.staging-relay.qiv-p2p.invalid."};
inline constexpr RelayHostSetting kDnsOrigin{"VARROW_STAGING_DNS_ORIGIN",
                                             "staging-dns.qiv-p2p.invalid."};

RelayConfig default_na_east_relay();
RelayConfig default_eu_relay();
RelayMap default_relay_map();
std::string default_dns_origin_domain();
}  // namespace staging

// The host of a setting as a fully qualified name: the variable's value
// when it is a valid host name, else the placeholder.
std::string resolve_host(const RelayHostSetting& setting);
// Whether `name` is a DNS host name: dot-separated labels of 1 to 63 ASCII
// letters, digits and hyphens, no label starting or ending with a hyphen,
// at most 253 characters without the optional final dot.
bool is_host_name(std::string_view name);

}  // namespace varrow::defaults

namespace varrow::endpoint {

inline constexpr std::string_view kForceStagingRelaysVariable = "VARROW_FORCE_STAGING_RELAYS";
// True when VARROW_FORCE_STAGING_RELAYS is set to non-empty UTF-8 text.
bool force_staging_infra();

}  // namespace varrow::endpoint
