// The shared-files commands of the control sessions, one handler for the
// three words: "share" puts a file or a whole folder into the blob store as
// one shared collection, "files" lists the shared collections, and "get"
// fetches a shared collection from the own devices that may hold it (unless
// it is here already) and saves it into the downloads folder under a free
// name. Each answers with one "done" event.
//
// Runs as the session's task; the store works on its own runtime.
#pragma once

#include <nlohmann/json.hpp>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

// Errors: "the file store isn't open (see the log)" (share), "no file
// store" (files, get), "not a hash" over the parse error, and those of the
// shared-files object and of fetch_file, unchanged.
Task<support::Status> files_cmd(Session& session, const nlohmann::json& request);

}  // namespace qiv_p2p::serve
