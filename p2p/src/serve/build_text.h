// The build text: a date and a short source revision, the same that
// `qiv-p2p version` prints and that devices tell each other.
#pragma once

#include <string_view>

namespace qiv_p2p::serve {

inline constexpr std::string_view kBuild = "2026-11-26 b88293ea";

}  // namespace qiv_p2p::serve
