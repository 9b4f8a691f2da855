// The page bridge: how the local page host runs a control session without
// a socket. `ask` starts one session on one end of an in-memory connection
// and a relay on the other, which hands every line the session writes to
// the page as a JSON value and writes the page's answers (to a pictures
// question, say) into the session as lines.
//
// The two queues of `Asked` are the page host's only link to the session;
// dropping both ends it. Thread-safety: the queues may be used from any
// thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "serve/control/session.h"
#include "support/async/channel.h"

namespace qiv_p2p::serve {

struct Asked {
  // Every line the session wrote, in order, each read as JSON (a line that
  // is not JSON as null). Capacity 32.
  support::async::Receiver<nlohmann::json> events;
  // Each value is written into the session as one line. Capacity 4.
  support::async::Sender<nlohmann::json> answers;
};

// Runs `request` as a control session. Errors: "the node is stopped"
// (NotStarted) once the endpoint is closed, before any session starts; the
// failure to make the connection or to write the request into it.
Task<support::Result<Asked>> ask(std::shared_ptr<Service> node, nlohmann::json request);

// The relay over the page's end of the connection: runs until the session
// has written its ending event ("done", "ended" or "error"), its output
// ends, the page drops the events receiver or every answers sender, or a
// read or write fails; then drops `page`, so a session still running sees
// its connection go. Await on a strand.
Task<void> relay(std::unique_ptr<Lines> page, support::async::Sender<nlohmann::json> events,
                 support::async::Receiver<nlohmann::json> answers);

}  // namespace qiv_p2p::serve
