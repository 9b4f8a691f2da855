// Reading one stream of a peer connection to its end, never taking more
// than a given number of bytes from it (the peer decides how much it sends;
// this side decides how much it holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// Everything the peer sent on `stream` up to its end. Errors: the
// connection's read error, "more than {limit} bytes" once the peer sent
// more, the peer's reads past their bound (answer/peer_reads.h).
Task<support::Result<std::string>> read_to_end(varrow::endpoint::Connection connection,
                                               std::int64_t stream, std::size_t limit);

}  // namespace qiv_p2p::serve
