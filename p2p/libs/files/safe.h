// Cleaning of entry names that come from a collection, which another device
// may have written: a name becomes a relative path below a folder of ours,
// or nothing when it could reach outside that folder or names something
// hidden. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv_p2p_files {

// The name's components split the POSIX way ("a//b/" is a, b; an inner
// "." is dropped) and joined by single "/". None for an empty name, an
// absolute one, a leading ".", any "..", any hidden component (".x") and
// any NUL byte (the system would cut the name there).
std::optional<std::string> safe(std::string_view name);

}  // namespace qiv_p2p_files
