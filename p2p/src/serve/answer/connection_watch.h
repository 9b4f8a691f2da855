// Holding one incoming connection to its protocol's bounds for as long as
// it lasts: closed when its first stream does not come in time, when it
// stays with no stream open past the protocol's idle time, or when it opens
// more streams at once than the protocol takes. Its place in the roll is
// marked busy while the answer has a stream in use (one it accepted and
// did not end) and given up once it closes. The
// watch looks every kWatchTick: a stream that comes and goes between two
// looks is not seen, and the connection stays under its first-stream bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "serve/answer/bounds.h"
#include "serve/answer/connection_roll.h"
#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// How often the watch looks at the connection's streams: the bounds hold
// to within this much.
inline constexpr std::chrono::milliseconds kWatchTick{500};

Task<void> keep_within(std::shared_ptr<ConnectionRoll> roll,
                       std::shared_ptr<const varrow::endpoint::Connection> watched,
                       Bounds bounds, std::uint64_t number);

}  // namespace qiv_p2p::serve
