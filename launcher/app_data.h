// The application's built-in data, handed to the engine's application main
// when no application file is named.
//
// A constant record; safe to read from any thread.
#pragma once

#include "launcher/bootstrap.h"

namespace paloven {

extern const StaticAppData kAppData;

// The application path that goes with the built-in data.
inline constexpr const char* kBuiltInAppPath = "browser";

}  // namespace paloven
