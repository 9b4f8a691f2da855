#include "identity/access.h"

namespace qiv_identity::access {

namespace {

struct Names {
  Role role;
  std::string_view text, word;
};
constexpr Names kNames[] = {
    {Role::Device, "device", "Device"},
    {Role::Member, "member", "Member"},
    {Role::Guest, "guest", "Guest"},
};

const Names& names_of(Role role) {
  for (const auto& n : kNames)
    if (n.role == role) return n;
  return kNames[2];  // a value outside the enum reads as the least trusted
}

}  // namespace

std::string_view role_text(Role role) { return names_of(role).text; }

std::string_view role_word(Role role) { return names_of(role).word; }

std::optional<Role> role_from_text(std::string_view text) {
  for (const auto& n : kNames)
    if (n.text == text) return n.role;
  return std::nullopt;
}

}  // namespace qiv_identity::access
