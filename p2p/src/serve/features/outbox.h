// The outbox: a folder (QIV_P2P_OUTBOX) of device folders, each named by a
// device's name or the beginning of its id, whose files wait for that
// device. A flush sends each waiting file with `send` and removes it once
// it was delivered, when it is still (by size, modification time and
// inode) the file that was hashed and sent; a file that failed stays for
// the next flush. A file changed within the last 5 s may still be being
// written and waits; one that changed while it was sent stays and goes
// again ("changed" event). The node flushes every folder once at start and
// one device's folder whenever a presence link to it comes up, and while
// that link lasts again each time the device's waiting files changed (or
// one waited or changed while sent) and have since been quiet for 5 s.
// Progress goes to the node's event broadcast as "outbox" events
// ("sending", "sent", "changed", "failed", "set aside").
//
// Flushes may overlap: the node's set of files being sent
// (`Service::sending`) keeps any file from being sent by two at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// One pass through the outbox: every device folder, or only the one whose
// device has exactly the id `device`. Files go one after another. Never
// fails: every failure is an event or skipped.
Task<void> flush_outbox(std::shared_ptr<Service> node, std::optional<std::string> device);

// A flush of the device's folder, then, while `link` (a presence link to
// the device) is open, one more each time the outbox is quiet after a
// change (looked at once a second).
Task<void> keep_outbox(std::shared_ptr<Service> node, varrow::endpoint::Connection link,
                       std::string device);

}  // namespace qiv_p2p::serve
