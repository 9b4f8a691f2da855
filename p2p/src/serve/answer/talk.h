// The answer to another device's talk exchange on "brannoc/talk/1" (the
// dialing side and the wire are in features/talk_sync.h). A talk this
// device does not hold yet, offered by a person who is not allowed its app,
// is held as an ask for the user's yes instead of being kept.
#pragma once

#include <memory>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// Errors: the connection's, "nothing said", "no lines", a message that does
// not read, "{peer} isn't in this talk", "a talk we're not in", the asks
// file's, the merge's, "the exchange took too long".
Task<support::Status> answer_talk(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                  std::string peer);

}  // namespace qiv_p2p::serve
