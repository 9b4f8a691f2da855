// Asking another own device's agent engine one question: the device is
// dialled on "brannoc/engine/2" (its node writes this device's caller line
// to its engine), a loopback port of this computer is bridged to a stream
// of that connection, and the engine-asking client of the base library
// talks through the port as it would to a local engine.
//
// The bridge takes exactly one TCP connection, the asking client's, and
// stops listening then: no other local program rides along as this device.
// Everything lives only for the one command.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "serve/control/session.h"
#include "serve/service.h"
#include "support/error.h"

namespace qiv_p2p::serve {

// The default of "wait": seconds the asking client waits for the agent.
inline constexpr std::uint64_t kAskWait = 180;

// {"to", "text", "wait"}. Writes {"ev":"asked","what"} once connected and
// {"ev":"done","asked","thread","answer"} at the end. Errors: "no device
// given", "no such device", "nothing to ask", "{name} didn't answer in 15
// s", "{name} has no engine running" (its node refused the engine), the
// dial's error, the listener's system error, the asking client's
// error, the blocking task's failure.
Task<support::Status> ask_engine(std::shared_ptr<Service> node, const nlohmann::json& request,
                                 Session& session);

// The control command "ask".
Task<support::Status> ask_command(Session& session, const nlohmann::json& request);

}  // namespace qiv_p2p::serve
