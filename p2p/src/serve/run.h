// `qiv-p2p serve`: one node per data folder (the serve.lock file lock), the
// control socket "sock", the node itself (start_node), the start banner,
// then control sessions until the node is told to stop. Three guards run
// beside it: a ticker that reports when the runtime falls behind, a
// watchdog thread that ends a node which stopped answering (exit status 70,
// so the service manager starts a fresh one) and the SIGTERM stop (close
// the endpoint within 1.5 s, exit status 0).
#pragma once

#include "support/error.h"

namespace qiv_p2p::serve {

// Runs the node on a runtime of three workers; the calling thread takes
// the control clients. Returns only with an error
// (another node holds the lock, the socket or the node cannot start, the
// control socket failed for good); a normal stop ends the process.
support::Status run();

}  // namespace qiv_p2p::serve
