// The address a ticket or an invite line carries. For a moment after the
// endpoint binds it knows neither its home relay nor its public address,
// so a ticket written then would hold only the addresses behind a NAT and
// no relay to meet through: while there are relays to learn them from,
// wait a little for them.
//
// Thread-safety: await on any executor; the endpoint's watchers are
// thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "varrow/endpoint/endpoint.h"

namespace qiv_p2p::serve {

inline constexpr std::chrono::seconds kAddrSettle{3};

// The endpoint's address once it has its first network report and, when
// that report prefers a relay, its home relay; or as it is after `settle`
// at most; at once without relays.
boost::asio::awaitable<varrow::EndpointAddr> ticket_addr(const varrow::endpoint::Endpoint& endpoint,
                                                         std::chrono::steady_clock::duration settle = kAddrSettle);

}  // namespace qiv_p2p::serve
