// Reading one member of a JSON value that came from elsewhere: a value that
// is no object, or an object without the member, is treated as having none.
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qiv_p2p_base::json_members {

// The member `name`; none when there is no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);
// The member when it is text, else "".
std::string text_member(const nlohmann::json& object, std::string_view name);
// The member, or null when there is no such member.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view name);

}  // namespace qiv_p2p_base::json_members
