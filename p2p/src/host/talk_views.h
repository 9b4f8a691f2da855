// How the pages see talks: one summary per talk for the talk list, one
// entry per said line for a talk's page, and the display name of a member.
// Pure functions of a talk and the devices file (read at every call).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "talk/stored_talk.h"
#include "talk/talk.h"

namespace qiv_p2p::host {

// This device's name for `key`, else a known device's, else the talk's own
// name for the member when the first two give only the key's first eight
// characters.
// `start` is the talk's start line.
std::string name_in(const qiv_p2p_talk::Line& start, std::string_view key, std::string_view own_key,
                    std::string_view own_name);

// {"guest","last","lines","members","name","talk","unread"}, from what the
// talk holds without reading its lines; `marks` are the read marks.
nlohmann::json talk_summary(const qiv_p2p_talk::StoredTalk& talk, const qiv_p2p_talk::ReadMarks& marks,
                            std::string_view own_key, std::string_view own_name);

// {"at","author","cmd","file"?,"from","kind","mine","seq","text"}.
nlohmann::json line_entry(const qiv_p2p_talk::Line& start, const qiv_p2p_talk::Line& line, std::string_view own_key,
                          std::string_view own_name);

}  // namespace qiv_p2p::host
