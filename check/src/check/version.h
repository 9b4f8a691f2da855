// The checker's version texts, fixed at build time. Level files and the node
// program read them, so they change only with a release.
#pragma once

#include <string_view>

namespace check {

inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kBuildDate = "2026-11-26";
inline constexpr std::string_view kBuildId = "b88293ea";

}  // namespace check
