// The menu bar's "answer": the open pages are asked to answer the guest who
// rings; nothing says whether one was ringing.
#pragma once

#include <nlohmann/json.hpp>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

// {"answered": true, "ev": "done"} at once.
Task<support::Status> answer_command(Session& session, const nlohmann::json& req);

}  // namespace qiv_p2p::serve
