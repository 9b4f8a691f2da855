// `qiv-p2p versions ...`: keeps, lists, saves, compares, restores and names
// versions of folders. The words become one versions request, which the
// running node carries out ("versions" on the control socket); with no node
// listening there, this process carries it out itself, so the command
// works whether or not the node runs. A node that was reached and then
// failed or went away is an error: the request is never carried out twice,
// nor beside a node that holds the data folder.
//
// Synchronous: blocking socket reads and writes, and the in-process action,
// on the calling thread.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_p2p {

inline constexpr std::string_view kVersionsUsage =
    "qiv-p2p versions keep FOLDER | list FOLDER | save FOLDER [WHAT] | changes FOLDER VERSION "
    "[FROM] | lines FOLDER VERSION FILE [FROM] | back FOLDER VERSION | take FOLDER VERSION FILE | "
    "name FOLDER VERSION NAME | kept";

// The request of the words after `versions`. Errors: the usage text, "no
// folder {operand}" (caused by the system's error).
support::Result<nlohmann::json> versions_request(std::span<const std::string> operands);

// The result's lines as the command prints them.
std::string versions_text(const nlohmann::json& result);

// The whole command: request, node or this process, printed result.
support::Status versions_cli(std::span<const std::string> operands, std::ostream& out);

}  // namespace qiv_p2p
