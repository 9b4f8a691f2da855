// Answering what a person asked for: a talk offered or a note asked for by
// a person not yet allowed that app is held in the asks file by the answers
// to peers; once the user allows the app, its held asks are served here. A
// talk is merged and then synced to the person's device; a note is shared
// with them, made here when missing, and synced.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/devices.h"
#include "serve/service.h"

namespace qiv_p2p::serve {

// Allows `app` for `person` and serves their asks for it in order. The
// asks stay in the file until they were served, so a failure part-way
// loses none of them: the ones not served yet wait for the next allow.
// The number of asks there were. Errors: the asks file's, the first
// failing ask's (the talk's start line or merge, "notes aren't open", the
// share file's, the note's making).
Task<support::Result<std::size_t>> allow_asks(std::shared_ptr<Service> node, const qiv_p2p_base::store::Device& person,
                                              std::string_view app);

}  // namespace qiv_p2p::serve
