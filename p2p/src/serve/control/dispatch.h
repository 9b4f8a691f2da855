// The command table: from a request's "cmd" to its handler. The whole
// surface of the control protocol is the table in dispatch.cc; each handler
// lives in the file of its command group.
//
// A handler takes its session and the request and writes its events; it
// fails with an error whose kind (failed::kind_of) the session reports in
// the error event. Pure lookup; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

using Handler = Task<support::Status> (*)(Session& session, const nlohmann::json& request);

// The handler of `cmd` (exact, case-sensitive), or null when the table has
// no such command.
Handler find_handler(std::string_view cmd);

}  // namespace qiv_p2p::serve
