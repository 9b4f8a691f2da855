// Port forwarding: a TCP listener on 127.0.0.1 whose every connection is
// carried over a stream to one of the owner's devices, to a port that the
// device shares under a name ("brannoc/share/1"), to its home door
// ("brannoc/home/1") or to its agent engine ("brannoc/engine/2", else the
// old "brannoc/engine/1"). One connection to the device is kept and reused
// while it stays open. The forward lasts as long as the control client that
// asked for it stays connected.
//
// The listener is open to every local user of this computer, as any
// 127.0.0.1 port is.
//
// One forward is one task (its pipes are tasks of their own); nothing is
// shared between forwards.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "serve/control/session.h"
#include "serve/service.h"
#include "support/error.h"

namespace qiv_p2p::serve {

// {"to": the device, "port": the local port (low 16 bits; 0 lets the
// system choose), "home": true for the home door, "share": a share name
// (an empty one counts as none)}. Writes {"ev":"forwarding","to","port",
// "url"} once the listener is up, then forwards until the client's lines
// end. A connection that could not be carried, or whose stream failed, is
// reset (never ended as if complete) and told as {"ev":"cut","why"}. Errors: "no device given", "no such device", "can't listen on
// 127.0.0.1:{port}" caused by the system's error, the event's write error,
// a failed accept.
Task<support::Status> forward(std::shared_ptr<Service> node, const nlohmann::json& request,
                              Session& session);

// The control command "forward".
Task<support::Status> forward_command(Session& session, const nlohmann::json& request);

}  // namespace qiv_p2p::serve
