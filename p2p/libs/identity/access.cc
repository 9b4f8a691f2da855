#include "identity/access.h"

namespace qiv_identity::access {

std::string_view role_text(Role role) {
  switch (role) {
    case Role::Device: return "device";
    case Role::Member: return "member";
    case Role::Guest: return "guest";
  }
  return "guest";
}

std::string_view role_word(Role role) {
  switch (role) {
    case Role::Device: return "Device";
    case Role::Member: return "Member";
    case Role::Guest: return "Guest";
  }
  return "Guest";
}

std::optional<Role> role_from_text(std::string_view text) {
  if (text == "device") return Role::Device;
  if (text == "member") return Role::Member;
  if (text == "guest") return Role::Guest;
  return std::nullopt;
}

}  // namespace qiv_identity::access
