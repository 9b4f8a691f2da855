// The giving side of the versions exchange "brannoc/versions/1" (format in
// p2p/libs/p2p-versions/EXCHANGE.md): on one new stream of a connection to
// another of the owner's devices, offer one kept folder, read which versions
// the device holds, send every object it lacks as the reader thread hands
// them over, and read the outcome of its merge.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The device's answer {"how","kept_both"} with "sent" (the objects
// written), or {"how":"nothing yet"} without a stream for a folder that
// has no version. Errors: the offer's, "no answer on the connection" (no
// have line within 8 s), "no answer" (a have line that is not JSON), the
// device's own error text, the reader's, "no answer after the objects",
// the connection's.
Task<support::Result<nlohmann::json>> give(std::shared_ptr<Service> node,
                                           varrow::endpoint::Connection connection,
                                           std::string root);

}  // namespace qiv_p2p::serve
