// The preflight verdict: can Brannoc Linux go beside the system that is on
// this computer now, and what has to happen first. A pure function of the
// facts record: it runs no tools, reads no files and never fails (every
// missing or malformed fact takes its "absent" reading).
//
// Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "facts/record.h"

namespace preflight {

// {"verdict": "no" | "needs" | "ready", "beside": "Windows" | "macOS"
// (absent for other systems), "says": [stops..., needs..., notes...]}.
facts::Json preflight(const facts::Json& facts);

// The sentence about getting a network for the install, if one is needed.
std::optional<std::string> network_need(const facts::Json& facts);

// The name of a Wi-Fi chip the installer has no driver for, by its ids.
std::optional<std::string> wifi_chip_name(const facts::Json& entry);

}  // namespace preflight
