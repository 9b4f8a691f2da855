/*
 * Every lookup goes through member, so a non-object and a missing name end alike, and the wrappers
 * differ in what stands for none.
 */
#include "base/json_members.h"

namespace qiv_p2p_base::json_members {

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* found = member(object, name);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view name) {
  // Static, so the reference given back outlives the call; otherwise it leads into `object`.
  static const nlohmann::json kNull;
  const nlohmann::json* found = member(object, name);
  return found != nullptr ? *found : kNull;
}

}  // namespace qiv_p2p_base::json_members
