// The answering side of the peer protocols: one task per incoming
// connection, which completes the handshake, decides who the peer is and
// what it may do (the away filter and each protocol's admission rule), and
// hands the connection to the answer of its protocol identifier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serve/answer/bounds.h"

#include "serve/service.h"
#include "varrow-blobs/provider/peer_gate.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The task of one incoming connection; never fails (refusals close the
// connection with code 1 and a short reason, errors are logged).
Task<void> answer_connection(std::shared_ptr<Service> node, varrow::endpoint::Incoming incoming);

// One protocol's answer, run inside the connection's task once the peer is
// admitted. `peer` is the peer's key as 64 lower-case hex characters. An
// error is logged as a failed incoming connection.
using Answer = Task<support::Status> (*)(std::shared_ptr<Service> node,
                                         varrow::endpoint::Connection connection, std::string peer);

// What a device hears when its dial for an engine finds none it may use.
inline constexpr std::string_view kNoEngineReason = "no engine for you";

// The bounds of the protocol table's row for `protocol`; none for an
// identifier the node does not offer.
std::optional<Bounds> protocol_bounds(std::string_view protocol);

// The blob provider's limits of one peer, from the blob row's bounds.
varrow_blobs::provider::Limits blob_provider_limits();

}  // namespace qiv_p2p::serve
