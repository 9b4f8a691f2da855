// Part files left behind: a receipt or an export killed midway leaves its
// hidden part file (or part folder) in the downloads folder, which no later
// transfer takes up again. At start the node removes those that are its
// own by their name (unique::part_name's form) and have not changed for a
// while, and nothing else: no entry of another form, no link, nothing
// another transfer may still be writing.
//
// Blocking; safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qiv_p2p_base::stale_parts {

// How long a part file stays untouched before it counts as left behind: a
// transfer that still runs writes to it far more often.
inline constexpr std::chrono::minutes kStaleAfter{60};

// Removes every entry of `folder` named as a part file that is a regular
// file, or a folder, where nothing in it changed within `stale_after`; the
// paths removed. A folder that doesn't list removes nothing.
std::vector<std::filesystem::path> remove_stale(const std::filesystem::path& folder,
                                                std::chrono::seconds stale_after = kStaleAfter);

}  // namespace qiv_p2p_base::stale_parts
