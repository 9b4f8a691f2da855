// Where the checker and the node keep the user's product data: the home
// folder, the user data folder and the product folder inside it.
//
// The paths are built from the environment on every call; nothing is cached,
// created or checked for existence (callers create what they write into).
// Safe from any thread as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>

namespace qiv_dirs {

// HOME when set and not empty, else USERPROFILE when set and not empty, else ".".
std::filesystem::path home();

// XDG_DATA_HOME when set and not empty, else home()/.local/share.
std::filesystem::path data();

// data()/Brannoc: the folder shared with the node program.
std::filesystem::path qiv();

}  // namespace qiv_dirs
