// The one compact JSON writer of the talk library, whose bytes signatures
// and line ids are computed over: no white space, object members in
// byte-wise ascending name order, strings escaped as qiv_identity's
// json_text does (nothing beyond quote, backslash and controls), integers in
// plain decimal. Text that is not UTF-8 (only possible in values built in
// this process) is written with U+FFFD in place of each bad sequence, so a
// written line always reads back as the line that was signed.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qiv_p2p_talk::json_write {

void append_string(std::string& out, std::string_view text);
// Walks without recursion, so any value can be written.
void append_value(std::string& out, const nlohmann::json& value);
std::string compact(const nlohmann::json& value);

}  // namespace qiv_p2p_talk::json_write
