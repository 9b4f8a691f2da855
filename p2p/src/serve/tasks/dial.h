// Every outgoing connection of the node to a known device: the device's
// stored address, adjusted to the node's relay settings, dialled on one
// protocol identifier. No time bound of its own: callers bound it.
//
// The firewall hint: when a device on this network has been reached only
// through a slow relay for a minute, the step that lets direct connections
// through.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/devices.h"
#include "serve/service.h"

namespace qiv_p2p::serve {

// Errors: an id that is not a key, an unreadable own relay list, the
// connect error. Carries no failure kind; callers choose it.
Task<support::Result<varrow::endpoint::Connection>> dial(const varrow::endpoint::Endpoint& endpoint,
                                                         const qiv_p2p_base::store::Device& device,
                                                         std::string_view protocol);

// {"why","step","rtt_ms"} or none.
std::optional<nlohmann::json> firewall_hint(const varrow::endpoint::Endpoint& endpoint,
                                            const qiv_p2p_base::store::Device& device,
                                            const nlohmann::json& path);

}  // namespace qiv_p2p::serve
