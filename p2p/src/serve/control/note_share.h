// The note command of the control sessions: sharing a note of this device
// with a person (`note-share`), whose device then gets it at once and on
// every change.
#pragma once

#include <nlohmann/json.hpp>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

// {"ev":"done","note":id,"with":name}. Errors: "notes aren't open", "no
// note {id} here", "no person {text} (a person comes in with
// person-invite)", the share file's.
Task<support::Status> note_share_command(Session& session, const nlohmann::json& request);

// A note id as this node files it: hexadecimal digits in lower case.
std::string note_key(std::string_view id);

}  // namespace qiv_p2p::serve
