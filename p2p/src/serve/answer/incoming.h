// The answering side of the peer protocols: one task per incoming
// connection, which completes the handshake, decides who the peer is and
// what it may do, and hands the connection to the answer of its protocol
// identifier.
#pragma once

#include <memory>

#include "serve/service.h"
#include "varrow/endpoint/accept.h"

namespace qiv_p2p::serve {

// The task of one incoming connection; never fails (refusals close the
// connection with code 1 and a short reason).
Task<void> answer_connection(std::shared_ptr<Service> node, varrow::endpoint::Incoming incoming);

}  // namespace qiv_p2p::serve
