// The talk commands of the control sessions: reading one talk's lines
// (`talk`), the list of talks (`talks`), starting one (`talk-new`) and
// saying a line or a file in one (`say`).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve/control/session.h"
#include "talk/talk.h"

namespace qiv_p2p::serve {

// A talk longer than a page comes as {"ev":"lines","from","lines","name",
// "talk"} events, a page each, before the "done" that holds the last page
// (its "from" is its first line's place).
Task<support::Status> talk_command(Session& session, const nlohmann::json& request);
Task<support::Status> talks_command(Session& session, const nlohmann::json& request);
Task<support::Status> talk_new_command(Session& session, const nlohmann::json& request);
Task<support::Status> say_command(Session& session, const nlohmann::json& request);

// One said line as a client sees it: "at", "author", "cmd", "file" (only
// when the body's is an object), "from", "kind", "seq", "text".
// `start` is the talk's start line, for the names it records.
nlohmann::json line_view(const qiv_p2p_talk::Line& start, const qiv_p2p_talk::Line& line,
                         const std::map<std::string, std::string>& names);

// "with" split at commas, each piece trimmed, empty pieces dropped.
std::vector<std::string> with_list(std::string_view with);

}  // namespace qiv_p2p::serve
