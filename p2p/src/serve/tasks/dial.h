// Every outgoing connection of the node to a known device: the device's
// stored address, adjusted to the node's relay settings, dialled on one
// protocol identifier. No time bound of its own: callers bound it.
//
// The firewall hint: when a device on this network has been reached only
// through a slow relay for a minute, the step that lets direct connections
// through.
//
// Safe from any thread; `dial` holds no lock and reads the relay settings
// and the fallback flag once per call.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/devices.h"
#include "serve/service.h"
#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/addr/socket_addr.h"

namespace qiv_p2p::serve {

// The domain of the connection layer's default relays, fully qualified.
inline constexpr std::string_view kDefaultRelayDomain = "qiv-p2p.invalid.";

// Errors: an id that is not a key, an unreadable own relay list, the
// connect error. Carries no failure kind; callers choose it.
Task<support::Result<varrow::endpoint::Connection>> dial(const varrow::endpoint::Endpoint& endpoint,
                                                         const qiv_p2p_base::store::Device& device,
                                                         std::string_view protocol);

// The address `dial` connects to: the device's key with its stored
// transport addresses, whose relay addresses follow the own relays
// (QIV_P2P_RELAY), the strict setting and `fallback` (all own relays are
// down: the default relays stand in). Errors: an id that is not a key, an
// unreadable own relay list.
support::Result<varrow::EndpointAddr> dial_address(const qiv_p2p_base::store::Device& device,
                                                   bool fallback);

// Set while every own relay is down (the relay watchdog keeps it); clear
// otherwise, and always in a build without relays.
bool relay_fallback();
void set_relay_fallback(bool on);

// {"why","step","rtt_ms"} or none.
std::optional<nlohmann::json> firewall_hint(const varrow::endpoint::Endpoint& endpoint,
                                            const qiv_p2p_base::store::Device& device,
                                            const nlohmann::json& path);

// The judgement itself, with what `firewall_hint` reads from outside given:
// this node's own IP socket addresses, since when the device has been on a
// relay (none: it is not), and now. The step names this node's UDP port on
// the matching network and the device's port from its stored address.
std::optional<nlohmann::json> firewall_hint_at(
    const std::vector<varrow::SocketAddr>& own, const qiv_p2p_base::store::Device& device,
    const nlohmann::json& path, std::optional<std::chrono::steady_clock::time_point> relayed,
    std::chrono::steady_clock::time_point now);

}  // namespace qiv_p2p::serve
