// The test relay's question to an access service (a node's relay access
// service, say): may this endpoint use the relay? One HTTP/1.1 GET to a
// plain http URL with the endpoint's id ("x-varrow-endpoint-id", lower-case
// hex) and, when the client presented one, its access token
// ("x-varrow-relay-token"); status 200 lets the endpoint in, anything else
// (or no answer within the bound) keeps it out, with the reason given.
//
// Runs on the caller's executor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "varrow/addr/relay_url.h"
#include "varrow/key.h"

namespace varrow::socket::transports::relay::testing {

// None: let in; else the refusal's reason, for the client to read.
boost::asio::awaitable<std::optional<std::string>> ask_access(
    const RelayUrl& service, const EndpointId& endpoint, const std::optional<std::string>& token,
    std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace varrow::socket::transports::relay::testing
