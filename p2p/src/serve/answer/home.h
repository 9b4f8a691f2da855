// The answer to "brannoc/home/1": the peer's bidirectional streams, each
// served by the home door as its own task under the peer's caller line.
#pragma once

#include <string>

#include "serve/answer/incoming.h"

namespace qiv_p2p::serve {

// Whether the node runs a home door and the peer has a caller line.
Task<bool> home_door_admits(Service& node, const std::string& peer);

Task<support::Status> answer_home(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                  std::string peer);

}  // namespace qiv_p2p::serve
