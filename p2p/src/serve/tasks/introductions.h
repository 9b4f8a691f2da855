// Introductions between own devices ("brannoc/meet/1"): after the first
// presence dial to an own device, each side tells the other the own devices
// it knows, so that a device paired with one is met by all. Also the list
// of own devices that run an older build without the introduction protocol.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/devices.h"
#include "serve/service.h"

namespace qiv_p2p::serve {

// Starts the introductions with an own device in a task of its own.
void meet_later(const std::shared_ptr<Service>& node, qiv_p2p_base::store::Device device);

// Keys of own devices whose last introduction failed because they do not
// know the introduction protocol.
std::vector<std::string> older_devices();

}  // namespace qiv_p2p::serve
