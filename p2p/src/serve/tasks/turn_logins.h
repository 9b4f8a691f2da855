// TURN logins for calls on a device without the TURN service's key: every
// so often it borrows the ICE servers of an own device that is online and
// holds the key ("brannoc/ice/1"), and keeps them for its pages and guests.
// People's devices are never asked; a device that holds the key never asks.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/devices.h"
#include "serve/service.h"

namespace qiv_p2p::serve {

// The loop; ends when the endpoint is closed.
Task<void> turn_logins(std::shared_ptr<Service> node);

// One exchange: dial, "turn?", the answer (at most 65,536 bytes) as a JSON
// array, then a "thanks" close. Errors: any step's, "the answer isn't a
// JSON array".
Task<support::Result<std::vector<nlohmann::json>>> ask_ice(Service& node,
                                                           const qiv_p2p_base::store::Device& device);

}  // namespace qiv_p2p::serve
