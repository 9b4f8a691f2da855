/*
 * Looks up one request member and returns it only when its JSON type fits, so handlers need no
 * error path.
 */
#include "base/json_members.h"
#include "serve/control/request.h"

namespace qiv_p2p::serve::request {

using qiv_p2p_base::json_members::member;

// An empty string that was sent is a value, so the fallback does not replace it.
std::string text(const nlohmann::json& request, std::string_view name, std::string_view fallback) {
  auto value = optional_text(request, name);
  return value ? *value : std::string(fallback);
}

std::optional<std::string> optional_text(const nlohmann::json& request, std::string_view name) {
  const auto* value = member(request, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::uint64_t count(const nlohmann::json& request, std::string_view name, std::uint64_t fallback) {
  const auto* value = member(request, name);
  // The parser stores 7 as unsigned, -1 as signed and 7.0 as a float, so the last two take the
  // fallback.
  if (value == nullptr || !value->is_number_unsigned()) return fallback;
  return value->get<std::uint64_t>();
}

bool flag(const nlohmann::json& request, std::string_view name, bool fallback) {
  const auto* value = member(request, name);
  if (value == nullptr || !value->is_boolean()) return fallback;
  return value->get<bool>();
}

}  // namespace qiv_p2p::serve::request
