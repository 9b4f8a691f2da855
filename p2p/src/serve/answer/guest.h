// The guest hall's door ("brannoc/guest/1"): any endpoint may come in; the
// visit itself is the hall's (host/guest_hall.h). This side accepts the
// guest's stream and hands the hall the Circle log the greeting shows.
#pragma once

#include <memory>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// Errors: the connection failed before the guest opened its stream, or the
// visit's own error.
Task<support::Status> answer_guest(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                   std::string peer);

}  // namespace qiv_p2p::serve
