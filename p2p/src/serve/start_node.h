// Node assembly: turns a process that holds the single-instance lock into a
// running node. Chooses the UDP port (QIV_P2P_PORT, else 47319), binds the
// endpoint, makes the Service with the Circle log, reaches every known
// device and starts the background tasks, the accept loop last.
#pragma once

#include <memory>

#include "serve/service.h"

namespace qiv_p2p::serve {

// Errors: a QIV_P2P_PORT that is not a port, an endpoint that cannot be
// built (key file, relay settings) or bound even on random ports.
Task<support::Result<std::shared_ptr<Service>>> start_node();

}  // namespace qiv_p2p::serve
