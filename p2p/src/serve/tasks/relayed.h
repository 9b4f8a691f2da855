// Which devices are reached through a relay now, and since when: kept from
// every path-table update, read by the firewall hint.
//
// Process-wide, behind its own lock; safe from any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv_p2p::serve {

// Called by every path-table update with the device's stored path (null
// for none) and whether the device has no held connection left.
void note_path(std::string_view id, const nlohmann::json& path, bool gone);
// The same at a given instant (tests).
void note_path(std::string_view id, const nlohmann::json& path, bool gone,
               std::chrono::steady_clock::time_point now);

// Since when the device has been reached through a relay; none when it is
// not.
std::optional<std::chrono::steady_clock::time_point> relayed_since(std::string_view id);

}  // namespace qiv_p2p::serve
