// Part files left behind: a receipt or an export killed midway leaves its
// hidden part file (or part folder) in the downloads folder, which no later
// transfer takes up again. At start the node removes those that are named
// as part files (unique::part_name's form) and that no live transfer holds
// (part_lock), whatever their age, and nothing else: no entry of another
// form, no link, no part another node sharing the folder writes now.
//
// Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace qiv_p2p_base::stale_parts {

// Removes every entry of `folder` named as a part file that is a regular
// file or a folder and that no one holds; the paths removed. A folder that
// doesn't list removes nothing.
std::vector<std::filesystem::path> remove_stale(const std::filesystem::path& folder);

}  // namespace qiv_p2p_base::stale_parts
