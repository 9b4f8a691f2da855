// The node's side of the page host's talker: each talk action ({"op": ...})
// that a page or a guest of the guest hall sends, with its answer, and the
// two operations that act for a guest (saying something to one, taking a
// guest's message into the guest's talk and on to the engine).
//
// Thread-safety: any task; talk files change only under the talk lock,
// which is released before sharing, signalling or calling the engine.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "serve/service.h"

namespace qiv_p2p::serve {

// One action: "say", "new", "fetch", "vcall", "state", "propose",
// "guest-say". Error: "unknown action", or the action's own.
Task<support::Result<nlohmann::json>> talk_action(std::shared_ptr<Service> node, nlohmann::json request);

// {"at","cmd","ev":"done","seq","talk"}. Errors: "a message is 1 to 4000
// characters", the key's, the talk's.
Task<support::Result<nlohmann::json>> say_to_guest(std::shared_ptr<Service> node, std::string guest,
                                                    std::string text, std::optional<std::string> cmd);

// {"cmd","engine","ev":"done","seq","talk"}. Errors: "nothing to say", the
// key's, the talk's.
Task<support::Result<nlohmann::json>> propose_from(std::shared_ptr<Service> node, std::string guest,
                                                    std::string text, std::optional<std::string> cmd);

}  // namespace qiv_p2p::serve
