// Who this node is and what it sees: the `id` command, the state snapshot
// (this device, its own devices and the people it knows, with who is online
// now) and the `watch` command that keeps a client up to date.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

// The state snapshot ("ev" "state"); never fails.
Task<nlohmann::json> state(Service& node);

Task<support::Status> id_command(Session& session, const nlohmann::json& request);
Task<support::Status> watch_command(Session& session, const nlohmann::json& request);

}  // namespace qiv_p2p::serve
