// The node's tasks behind the local page host: the page asker (a page's
// control request run as a session of this node), the talker (one task per
// talk action of a page or a guest) and the engine delivery loop (guests'
// waiting messages to this device's engine whenever it is there), and
// `start_pages`, which makes the Hall and starts all of them.
#pragma once

#include <memory>

#include "host/guest_hall.h"
#include "host/hall.h"
#include "host/ice.h"
#include "serve/service.h"
#include "support/async/channel.h"

namespace qiv_p2p::serve {

// Ends when the asker channel closes.
Task<void> page_asker(std::shared_ptr<Service> node, support::async::Receiver<host::AskAction> asks);
// Ends when the talker channel closes.
Task<void> talker(std::shared_ptr<Service> node, support::async::Receiver<host::TalkAction> actions);
// Every 15 s while the endpoint is open: a pass at once, every fourth pass
// while the same engine stays, and at the first pass after it changed.
Task<void> engine_delivery(std::shared_ptr<Service> node);

// What the guest hall and the ICE servers lend the pages (either may be
// missing: the pages then answer that it is not running).
host::GuestSide guest_side(std::shared_ptr<host::GuestHall> guests, std::shared_ptr<host::Ice> ice);

// The node's Hall: its device name and key, and the guest hall's side.
std::shared_ptr<host::Hall> make_hall(const std::shared_ptr<Service>& node, host::GuestSide guests = {});

// Installs the talker (room for 16) and the asker (room for 4) in `hall`
// and starts their tasks and the engine delivery loop.
void start_page_channels(const std::shared_ptr<Service>& node, host::Hall& hall);

}  // namespace qiv_p2p::serve
