// What the test relay answers to HTTP requests that are not the relay
// protocol's upgrade: "GET /ping" gets 200 (the check that a relay is up),
// anything else 404. Each answer closes its connection.
#pragma once

#include <string>
#include <string_view>

namespace varrow::socket::transports::relay::testing {

// The whole answer to the request whose header block (without its final
// empty line) is `head`.
std::string plain_answer(std::string_view head);

}  // namespace varrow::socket::transports::relay::testing
