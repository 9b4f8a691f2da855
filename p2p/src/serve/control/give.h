// `give DIR FILE`: hands a release file with its signed manifest and a
// Circle invite to a friend on the same local network. The node opens the
// giver page (plain HTTP under a random path) on all IPv4 interfaces, shows
// its link as text and QR codes, tells the client what the page served and
// when the friend came into the Circle, and closes the page when the invite
// runs out, when the client stops, or when the session fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

inline constexpr std::uint16_t kGivePort = 47320;

Task<support::Status> give_command(Session& session, const nlohmann::json& request);

// The page's port: QIV_P2P_GIVE_PORT, a decimal number to 65535 with an
// optional "+"; 47320 when unset. Error: "QIV_P2P_GIVE_PORT {quoted} isn't
// a port number".
support::Result<std::uint16_t> give_port();

// When an invite made at `begin` ends: "minutes" × 60,000 later for a
// non-negative whole number (the last millisecond there is, for a larger
// one), else an hour later.
std::uint64_t give_until(const nlohmann::json& request, std::uint64_t begin);

// 16 random bytes in lower-case unpadded base32: 26 characters.
std::string page_key();

}  // namespace qiv_p2p::serve
