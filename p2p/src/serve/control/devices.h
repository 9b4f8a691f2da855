// How the owner's devices are doing: `ping` measures round trips to one
// device over "brannoc/ping/1", `devices` lists every own device with a
// live reachability probe, and `about` asks every own device for its about
// record over "brannoc/about/1", falling back to the answers stored before.
//
// `devices` and `about` probe all devices at once, one task each, and
// answer in the order of the device list; a device that cannot be reached
// only shows as offline or not fresh.
#pragma once

#include <nlohmann/json.hpp>

#include "base/devices.h"
#include "serve/control/session.h"

namespace qiv_p2p::serve {

Task<support::Status> ping_command(Session& session, const nlohmann::json& request);
Task<support::Status> devices_command(Session& session, const nlohmann::json& request);
Task<support::Status> about_command(Session& session, const nlohmann::json& request);

// One about question to one device: its about object. Errors: the dial's,
// the stream's (an answer over 16384 bytes among them), "not an object",
// the JSON reader's text. No time bound of its own.
Task<support::Result<nlohmann::json>> ask_about(const varrow::endpoint::Endpoint& endpoint,
                                                const qiv_p2p_base::store::Device& device);

}  // namespace qiv_p2p::serve
