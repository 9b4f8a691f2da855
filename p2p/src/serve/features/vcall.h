// Call signalling from the owner's devices and people ("brannoc/vcall/1"):
// each message arrives on a unidirectional stream of its own and goes to
// the local pages as a "vcall" page event. Help messages from a helper are
// let through only from the helper the user let in now, and only in their
// clean form; a ring that finds no page open is answered "nothing" at once
// (and still shown). The sending side is `vcall_send` (tasks/introductions.h).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::help {

// The clean form of a helper's "help-phone" or "help-step" message (only
// the members the pages show, control characters removed, lengths cut);
// none for any other message, a phone link that does not point into the
// help pages under `base`, or a step without a title.
std::optional<nlohmann::json> from_helper(const nlohmann::json& msg, std::string_view base);

}  // namespace qiv_p2p::help

namespace qiv_p2p::serve {

// The longest call message read from a peer.
inline constexpr std::size_t kVcallMessageLimit = 65'536;

// Runs until the peer's connection ends; never fails.
Task<support::Status> answer_vcall(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                   std::string peer);

}  // namespace qiv_p2p::serve
