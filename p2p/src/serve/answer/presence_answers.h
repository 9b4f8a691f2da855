// The presence answers: "brannoc/here/1" (the peer stays connected to be
// seen as present: the hold of tasks/presence.h), "brannoc/ping/1" (each
// stream is echoed back, for round trips) and "brannoc/about/1" (this
// device's about record on one stream). Each runs inside its connection's
// task once the peer is admitted; only known peers reach them.
#pragma once

#include <memory>
#include <string>

#include "serve/service.h"
#include "support/error.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// Largest ping a stream may carry.
inline constexpr std::size_t kPingLimit = 64;

// Echoes every bidirectional stream the peer opens until the connection
// ends (success). Errors: a stream over 64 bytes, a failed read, write or
// finish.
Task<support::Status> echo(varrow::endpoint::Connection connection);

// Sends the about record as compact JSON on one unidirectional stream and
// waits up to 5 s for the peer to close. Errors: the stream's open, write
// or finish.
Task<support::Status> tell_about(varrow::endpoint::Connection connection);

// The rows of the protocol table (the `Answer` signature of incoming.h).
Task<support::Status> answer_here(std::shared_ptr<Service> node,
                                  varrow::endpoint::Connection connection, std::string peer);
Task<support::Status> answer_ping(std::shared_ptr<Service> node,
                                  varrow::endpoint::Connection connection, std::string peer);
Task<support::Status> answer_about(std::shared_ptr<Service> node,
                                   varrow::endpoint::Connection connection, std::string peer);

}  // namespace qiv_p2p::serve
