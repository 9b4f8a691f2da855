// One exchange with the running node: send a client command's request over
// the control socket, show each event the node answers with (as text, or as
// one JSON line each when QIV_P2P_JSON is set), and answer its pictures
// question on the same connection. One sequential task; no locks.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "main/terminal.h"
#include "support/error.h"

namespace qiv_p2p {

// Ends with success on a "done" or "ended" event; with an error on an
// "error" event (its "why" alone, or "failed"), a line that is not JSON or
// not UTF-8 text, a refused pictures answer, or a failed connect, read or
// write. A node that closes the connection (or dies) before any of those
// three events fails the exchange with kClosedEarly, except for "watch",
// whose node side never sends "done": a closed watch is its normal end.
inline constexpr std::string_view kClosedEarly =
    "the service closed the connection before it answered";

support::Status ask(const nlohmann::json& request, Terminal& terminal);

}  // namespace qiv_p2p
