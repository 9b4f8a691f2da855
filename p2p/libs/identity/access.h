// What an asking key is to this device: one of its owner's devices, a
// member of its Circle, or a guest admitted by a pass. The numbering and the
// JSON texts are part of the caller line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qiv_identity::access {

enum class Role : std::uint8_t { Device = 0, Member = 1, Guest = 2 };

// "device", "member" or "guest".
std::string_view role_text(Role role);
std::optional<Role> role_from_text(std::string_view text);
// "Device", "Member" or "Guest", as the doors' log lines name a caller.
std::string_view role_word(Role role);

}  // namespace qiv_identity::access
