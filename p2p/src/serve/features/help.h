// Remote help as control commands: asking a person's device for help (with
// this computer's facts), granting that helper some minutes and ending the
// grant (each told to the helper as a call signal), the grant's state, the
// asks other devices sent, and the phone link. The records are the base
// library's (helper.json, help-asks.json).
//
// Handlers run in their sessions' tasks; the checker runs on the blocking
// pool.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "serve/control/session.h"
#include "serve/service.h"

namespace qiv_p2p::serve {

Task<support::Status> help_ask_command(Session& session, const nlohmann::json& request);
Task<support::Status> help_grant_command(Session& session, const nlohmann::json& request);
Task<support::Status> help_revoke_command(Session& session, const nlohmann::json& request);
Task<support::Status> help_state_command(Session& session, const nlohmann::json& request);
Task<support::Status> help_asks_command(Session& session, const nlohmann::json& request);
Task<support::Status> help_phone_link_command(Session& session, const nlohmann::json& request);

// Sends one help signal to the helper's device within 10 s; a failure is
// one line on standard error, never the caller's.
Task<void> tell_helper(Service& node, std::string key, nlohmann::json message);

}  // namespace qiv_p2p::serve
