// Sending one file of this device to one of the owner's devices over
// "brannoc/send/1": the file is hashed first (on the blocking pool), then
// the device is dialled (within 15 s), and one stream carries a header
// frame ({"from","hash","name","size"}), the raw body and, back, the
// receiver's answer frame. The control command "send" and the outbox both
// use it; the events it writes ("connected", "sending" at most every 250
// ms, "done") go to the writer it is given.
//
// Each call is one transfer on a connection of its own; calls may run at
// once. Nothing is retried and nothing is kept between calls.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "serve/control/session.h"
#include "serve/service.h"
#include "support/error.h"

namespace qiv_p2p::serve {

// Writes one event; its failure (the client went away) stops the transfer.
using EventWriter = std::function<Task<support::Status>(const nlohmann::json&)>;

// {"to": device name or id prefix, "path": the file}. Succeeds after the
// done event was written. Errors: "no device given" (no "to"), "no such
// device", "not a file", the system's error for the file, "no answer" (no
// connection within 15 s, caused by the time-out), the connection's
// errors, the answer frame's, and a Refused failure "{device} refused it:
// {why as JSON}" when the answer is not ok.
Task<support::Status> send(std::shared_ptr<Service> node, const nlohmann::json& request,
                           EventWriter say);

// The control command: `send` with the session's own events.
Task<support::Status> send_command(Session& session, const nlohmann::json& request);

}  // namespace qiv_p2p::serve
