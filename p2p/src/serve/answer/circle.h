// The answer to a device that comes into this device's Circle over
// "brannoc/circle/1": it sends the invite this device made, its own signed
// accept and its address; it gets the whole Circle log with itself added, or
// the reason it was refused. The invite and the accept are the proof, so the
// protocol has no admission rule of its own.
#pragma once

#include <memory>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The most a join request may hold.
inline constexpr std::size_t kCircleRequestLimit = 65536;

// A refusal is answered and logged and counts as success. Errors: the
// connection's, a request frame that cannot be read or is not JSON (nothing
// is answered then), the answer's write error, the people file's error.
Task<support::Status> answer_circle(std::shared_ptr<Service> node,
                                    varrow::endpoint::Connection connection, std::string peer);

}  // namespace qiv_p2p::serve
