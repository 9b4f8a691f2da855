// The answer to another device's note exchanges on "brannoc/note/1" (the
// dialing side and the wire are in features/note_sync.h): one exchange per
// stream the device opens, a few at a time. A person's device gets a note
// only when it is shared with them; a note this device does not hold,
// offered by a person who is not allowed "notes", is held as an ask for the
// user's yes. The share check comes before any byte of the peer's version
// vector or updates is decoded.
#pragma once

#include <memory>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// Runs until the device stops opening streams; each exchange's failure is
// logged as "{stamp} note sync: {error}".
Task<support::Status> answer_notes(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                   std::string peer);

// One exchange on an accepted stream. Errors: "notes aren't open",
// "nothing said", "no updates", a message that does not read, a note id
// that is not one, the asks file's, the notes' own.
Task<support::Status> answer_note_stream(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                         std::int64_t stream, std::string peer, bool own);

}  // namespace qiv_p2p::serve
