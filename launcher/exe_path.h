// Where the running launcher's executable lies, which is how the launcher
// finds the bundle around it (Contents/MacOS/paloven).
//
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paloven {

// The longest executable path the launcher accepts, terminating null
// included.
inline constexpr std::size_t kMaxExePath = 1024;

// The running executable's path, with "." folders removed; none when the
// system cannot tell it or it does not fit kMaxExePath.
std::optional<std::string> executable_path();

// `path` without its "." folders: every "./" that starts the text or follows
// a "/" is dropped ("/A/./B" is "/A/B"); other dots stay.
std::string without_dot_folders(std::string_view path);

}  // namespace paloven
