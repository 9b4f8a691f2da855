// The commands that show and manage whom the node deals with: the Circle
// log (`circle`), the people met through person invites (`people`),
// forgetting an own device (`forget`), letting in or turning away what a
// person asked for (`allow`, `deny`, `asks`), and a signed relay pass for a
// relay server (`relay-pass`).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

Task<support::Status> circle_command(Session& session, const nlohmann::json& request);
Task<support::Status> people_command(Session& session, const nlohmann::json& request);
Task<support::Status> forget_command(Session& session, const nlohmann::json& request);
Task<support::Status> allow_command(Session& session, const nlohmann::json& request);
Task<support::Status> deny_command(Session& session, const nlohmann::json& request);
Task<support::Status> asks_command(Session& session, const nlohmann::json& request);
Task<support::Status> relay_pass_command(Session& session, const nlohmann::json& request);

// The lifetime in seconds of a relay pass: "hours" × 3600 for a
// non-negative whole number (the most seconds there are for a larger one),
// else a day.
std::uint64_t pass_seconds(const nlohmann::json& request);

}  // namespace qiv_p2p::serve
