// The reader behind Config::parse: home.json's JSON into a Config, with
// every fault named by its member or value and its line and column. Only
// the shape and types are checked here; the rules between members are
// Config::parse's. Internal to the config module; pure, any thread.
#pragma once

#include <string>
#include <string_view>

#include "home/config.h"

namespace qiv_home::config::detail {

// On failure: the fault's description without the "home.json: " prefix.
std::expected<Config, std::string> read_json(std::string_view text);

}  // namespace qiv_home::config::detail
