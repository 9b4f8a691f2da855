// One short text for a connection path record, as the node reports how a
// device was reached: "relay 1.2.3.4:5 (12.0 ms)", or "-" when no path is
// known. Pure; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qiv_p2p {

// null gives "-"; anything else "{via} {addr} ({rtt_ms:.1} ms)", with "?"
// for a missing "via", nothing for a missing "addr" and 0 for a missing
// round-trip time.
std::string via(const nlohmann::json& path);

}  // namespace qiv_p2p
