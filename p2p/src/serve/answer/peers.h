// Small judgements about peers and paths that the answers, presence and the
// state answer share: whether a peer is known, the selected path of a
// connection as JSON, whether an address is in the house (the local network
// or this computer) or shares this node's IPv6 /64, and where the Circle log
// lives.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "serve/service.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// An own device, a person's device or a member of this device's Circle.
Task<bool> known(Service& node, std::string_view peer);

// {"addr","rtt_ms","via"} of the connection's selected path, or null when
// none is selected.
nlohmann::json path(const varrow::endpoint::Connection& connection);

bool in_house(const varrow::IpAddr& addr);
bool same_prefix(const varrow::endpoint::Endpoint& endpoint, const varrow::IpAddr& addr);

std::filesystem::path circle_path();

}  // namespace qiv_p2p::serve
