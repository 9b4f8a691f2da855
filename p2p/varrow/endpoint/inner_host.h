// The endpoint's inner state seen as the ConnectionHost that dialing,
// accepting and the completion step run in. Each host holds one reference
// to the inner state, so a dial, an accept waiter or an incoming attempt
// keeps the endpoint's state alive while it is handled.
//
// Thread-safety: as ConnectionHost.
#pragma once

#include <memory>

#include "varrow/endpoint/connection_host.h"

namespace varrow::socket {
class EndpointInner;
}

namespace varrow::endpoint {

std::shared_ptr<ConnectionHost> host_of(std::shared_ptr<socket::EndpointInner> inner);

}  // namespace varrow::endpoint
