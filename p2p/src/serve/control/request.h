// Reading a request's members the way every handler does: a member that is
// missing or of another JSON type counts as absent and takes the default.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv_p2p::serve::request {

std::string text(const nlohmann::json& request, std::string_view name, std::string_view fallback = "");
std::optional<std::string> optional_text(const nlohmann::json& request, std::string_view name);
// A non-negative whole JSON number.
std::uint64_t count(const nlohmann::json& request, std::string_view name, std::uint64_t fallback);
bool flag(const nlohmann::json& request, std::string_view name, bool fallback = false);

}  // namespace qiv_p2p::serve::request
