// Presence: one live "brannoc/here/1" connection to every known device the
// node can reach (its own devices, then the people's devices). While it
// lasts the device is online in the path table; its first dial starts the
// introductions with an own device; a new connection starts the catch-up.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/devices.h"
#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// Starts the device's presence task and returns at once; failures are
// silent (the presence loop tries again on its schedule).
void reach(const std::shared_ptr<Service>& node, qiv_p2p_base::store::Device device);

// Holds one presence connection until it ends for good (redials included).
Task<void> hold(std::shared_ptr<Service> node, varrow::endpoint::Connection connection, std::string id);

// Updates the path table: `delta` +1 on connect, 0 on a path change, -1 on
// close; raises the change signal when the device's online state or path
// changed. True when the device now has no held presence connection.
Task<bool> mark(Service& node, const std::string& id, nlohmann::json path, std::int32_t delta);

// The presence loop: retries unreached devices until the endpoint closes.
Task<void> presence_loop(std::shared_ptr<Service> node);

}  // namespace qiv_p2p::serve
