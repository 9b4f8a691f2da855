// Receiving a file that one of the owner's devices pushes on
// "brannoc/send/1": a header frame ({"name","size","hash"}), the raw body to
// the end of the stream, and one answer frame back. The body streams into a
// part file of this receipt's own while it is hashed; a body whose size and
// BLAKE3 hash match the header is kept under a free name in the downloads
// folder, logged and told on the node's event broadcast ("received"), and
// only then answered {"known","ok":true,"saved"}; anything else is answered
// {"ok":false,"why"} and leaves no file behind. A receipt this side can't
// keep (its part file, a write or the keeping fails) is answered so as soon
// as that happens, with "kind":"NoRoom" and "why" "no room for {name}
// ({size})" when the disk or the quota is full, and the rest of its body is
// no longer read.
//
// Each incoming connection runs its own receipt; receipts of the same name
// at once each end with a file of their own. File work runs on the blocking
// pool.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The longest header frame of a sent file.
inline constexpr std::size_t kMaxHeader = 4096;

// The answer of "brannoc/send/1" (the connection task admits own devices
// only). Succeeds once an answer was written; errors before that are
// returned and nothing is answered.
Task<support::Status> receive(std::shared_ptr<Service> node,
                              varrow::endpoint::Connection connection, std::string peer);

// The name a received file is saved under: the last component of the
// header's "name" when that is a plain name, else "file".
std::string received_name(const nlohmann::json& header);

}  // namespace qiv_p2p::serve
