// Small judgements about peers and paths that the answers, presence and the
// state answer share: whether a peer is known, the selected path of a
// connection as JSON, whether an address is in the house (the local network
// or this computer) or shares this node's IPv6 /64, where the Circle log
// lives, and the away filter that keeps peers from outside the house out.
//
// Pure functions except `known` (reads the device and people files and
// takes the Circle lock) and `away_allows` (also waits); all safe from any
// thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/service.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// An own device, a person's device or a member of this device's Circle.
Task<bool> known(Service& node, std::string_view peer);

// {"addr","rtt_ms","via"} of the connection's selected path, or null when
// none is selected.
nlohmann::json path(const varrow::endpoint::Connection& connection);
// The same for a connection just made: the selected path is recorded a
// moment after the dial or accept returns, so it is waited for, about a
// second at most; null when there is none by then.
Task<nlohmann::json> dialed_path(const varrow::endpoint::Connection& connection);

bool in_house(const varrow::IpAddr& addr);
bool same_prefix(const varrow::endpoint::Endpoint& endpoint, const varrow::IpAddr& addr);
// The same against a given list of own addresses: true for an IPv6 address
// whose first 64 bits equal those of one of the IPv6 addresses in `own`.
bool same_prefix(const std::vector<varrow::SocketAddr>& own, const varrow::IpAddr& addr);

std::filesystem::path circle_path();

// The away list of QIV_P2P_AWAY_ONLY: its comma-separated entries, each
// trimmed of white space; none when the variable is unset or not UTF-8
// (the filter is off).
std::optional<std::vector<std::string>> away_list();
// Whether an entry of at least 8 characters is a prefix of the peer's key
// text (bytes, case-sensitive).
bool away_entry_admits(const std::vector<std::string>& entries, std::string_view peer);

// The away filter: true when the filter is off, or the peer passes it (an
// own device when "devices" is listed, a listed key prefix, or a path in
// the house or in this node's IPv6 /64 within about 6 s).
Task<bool> away_allows(Service& node, const varrow::endpoint::Connection& connection,
                       std::string_view peer);

}  // namespace qiv_p2p::serve
