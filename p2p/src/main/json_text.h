// How the client writes JSON values for people and programs to read: compact,
// members sorted by name (the order the JSON object type keeps), and with
// DEL and the C1 control characters escaped, which JSON allows raw but which
// a terminal may act on. The escaped form reads back as the same value.
// Also how a line that does not parse is reported.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qiv_p2p {

std::string json_text(const nlohmann::json& value);

// A parse error's own words, without the exception-class prefix.
std::string parse_message(const nlohmann::json::parse_error& e);

}  // namespace qiv_p2p
