// The control command "versions": the request's "req" goes to the versions
// command of folder versions on the blocking pool, and its answer comes
// back as {"ev":"done","result":...}.
#pragma once

#include <nlohmann/json.hpp>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

Task<support::Status> versions_command(Session& session, const nlohmann::json& request);

}  // namespace qiv_p2p::serve
