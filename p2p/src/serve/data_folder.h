// The data folder as its owner's alone: made 0700, and at the node's start
// an existing folder or anything in it that other local users could read is
// narrowed to its owner (one log line says how much).
#pragma once

#include <cstddef>
#include <filesystem>

#include "support/error.h"

namespace qiv_p2p::serve {

// Makes the folder (its parents as usual, the folder itself 0700) when it
// is not there.
support::Status make_private_folder(const std::filesystem::path& folder);

// Takes the group and other bits off the folder and everything under it
// (links are left alone, never followed) when the folder itself was open
// to others; how many entries changed.
std::size_t narrow_to_owner(const std::filesystem::path& folder);

}  // namespace qiv_p2p::serve
