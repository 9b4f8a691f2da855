// The two level files built into qiv-check: "os-beside-windows" and
// "os-beside-macos". Their texts are the JSON files beside this header,
// compiled in unchanged and parsed once, at first use.
//
// Safe from any thread; the parsed levels live until the process ends.
#pragma once

#include <string_view>

#include "facts/record.h"

namespace level {

// The macOS level for the exact id "os-beside-macos"; the Windows level for
// every other id (so an unknown id still yields a level to show).
const facts::Json& builtin(std::string_view id);

// The compiled-in text of a built-in level, byte for byte.
std::string_view builtin_text(std::string_view id);

}  // namespace level
