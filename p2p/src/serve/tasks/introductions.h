// Introductions between own devices ("brannoc/meet/1"): after the first
// presence dial to an own device, and after a pairing, each side tells the
// other the own devices it knows, so that a device paired with one is met
// by all. Also the list of own devices that run an older build without the
// introduction protocol, and the sending side of call signals
// ("brannoc/vcall/1"), which keeps one connection per device.
//
// Thread-safety: the older-build list is process-wide behind its own lock;
// everything here is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/devices.h"
#include "serve/service.h"

namespace qiv_p2p::serve {

// Starts `introduce` with an own device in a task of its own.
void meet_later(const std::shared_ptr<Service>& node, qiv_p2p_base::store::Device device);
// One introduction (`meet`) whose outcome shows only on standard error, in
// the older-build list and in what the merged list kept: a device that does
// not know the protocol is listed as older (and said once), one that
// answers leaves the list.
Task<void> introduce(std::shared_ptr<Service> node, qiv_p2p_base::store::Device device);

// One introduction: sends this node's list, reads the device's list back
// and merges it. Errors: "no answer" (the dial took over 15 s), the dial's
// error, a stream error, "no list came back" (nothing within 15 s), a list
// over 256 KiB, the merge's error.
Task<support::Status> meet(std::shared_ptr<Service> node,
                           const qiv_p2p_base::store::Device& device);

// Keys of own devices whose last introduction failed because they do not
// know the introduction protocol.
std::vector<std::string> older_devices();
// Takes the key off that list; true when it was on it.
bool leave_older(std::string_view id);

// The longest signal message, in bytes of compact JSON.
inline constexpr std::size_t kSignalLimit = 61440;

// Sends one signal message to the own device or person's device named by
// `to` (a name, any letter case, or a prefix of its key), on a kept
// connection when there is one. {"sent": the device's name}. Errors: "call
// whom?", "{to} isn't one of your devices or people", "too big", "no
// answer" (the dial took over 10 s), the dial's error, "{name} didn't take
// the message" (two attempts failed on the stream).
Task<support::Result<nlohmann::json>> vcall_send(Service& node, std::string to, nlohmann::json msg);

}  // namespace qiv_p2p::serve
