// The APFS container that the pick-disk step chose for the new system, as
// the step left it in the product folder. The fact gathering reads it to
// describe the picked disk; the step itself writes it.
//
// Reads the file on every call; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mac_steps {

// <product folder>/beside-disk
std::filesystem::path chosen_path();

// The file's text without surrounding white space; none when it cannot be
// read or holds nothing else.
std::optional<std::string> chosen();

}  // namespace mac_steps
