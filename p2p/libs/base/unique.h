// Free file names in a folder, the way received files avoid overwriting what
// is already there: "report.pdf", then "report (1).pdf", "report (2).pdf".
//
// The check and a later creation are not one step, so two writers at once
// may pick the same name. Safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace qiv_p2p_base::unique {

// folder/name when nothing is there (following links), else the first free
// "stem (n).ext" for n = 1, 2, ...
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name);

}  // namespace qiv_p2p_base::unique
