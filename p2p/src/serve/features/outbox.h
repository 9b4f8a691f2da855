// The outbox: a folder (QIV_P2P_OUTBOX) of device folders, each named by a
// device's name or the beginning of its id, whose files wait for that
// device. A flush sends each waiting file with `send` and removes it once
// it was delivered; a file that failed stays for the next flush. The node
// flushes every folder once at start and one device's folder whenever a
// presence link to it comes up. Progress goes to the node's event
// broadcast as "outbox" events.
//
// Flushes may overlap: the node's set of files being sent
// (`Service::sending`) keeps any file from being sent by two at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "serve/service.h"

namespace qiv_p2p::serve {

// One pass through the outbox: every device folder, or only the one whose
// device has exactly the id `device`. Files go one after another. Never
// fails: every failure is an event or skipped.
Task<void> flush_outbox(std::shared_ptr<Service> node, std::optional<std::string> device);

}  // namespace qiv_p2p::serve
