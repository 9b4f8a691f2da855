// ICE lists for own devices ("brannoc/ice/1"): a device that holds the TURN
// service's key hands its service list to an own device that asks; one
// without it hands an empty list, never one it borrowed itself.
#pragma once

#include <memory>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The request (at most 64 bytes of it are kept, none looked at), then one
// compact JSON array. Errors: accepting, writing or finishing the stream.
Task<support::Status> answer_ice(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                 std::string peer);

}  // namespace qiv_p2p::serve
