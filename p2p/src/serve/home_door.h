// The node's home door: loaded once at start from QIV_P2P_HOME_CONFIG (a
// configuration that does not load costs only the door, with a line on
// standard error), and its TCP listener on 0.0.0.0 at QIV_P2P_HOME_PORT
// (default 8092). A door whose port is taken still answers "brannoc/home/1"
// streams.
#pragma once

#include <memory>

#include "host/door/door.h"
#include "serve/service.h"

namespace qiv_p2p::serve {

inline constexpr std::uint16_t kDefaultHomePort = 8092;

// The door for the node, or none (unset, or it did not load: said so).
std::shared_ptr<const qiv_p2p_host::door::Door> load_home(Service& node);

// Binds the door's TCP listener and starts its accept loop, when the node
// has a door.
void start_home_door(const std::shared_ptr<Service>& node);

}  // namespace qiv_p2p::serve
