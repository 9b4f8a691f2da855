// The Secure Boot guide: how to turn Secure Boot off on each maker's
// computers (the settings key, the steps, the trap to avoid, how sure the
// entry is), built into the program from data/secure-boot.json. The
// Windows step states attach the entry for the computer at hand to the step
// whose walk asks for it, so the agent can show it on another screen.
//
// The guide is parsed once, at first use, and lives until the process ends;
// safe from any thread.
#pragma once

#include <regex>
#include <string_view>

#include "facts/record.h"
#include "support/error.h"

namespace level {

// The guide as built in, byte for byte.
std::string_view secure_boot_text();

// The guide's entry for the facts' `computer` (its maker or board maker,
// model and family): a copy of the first entry that matches, else the
// "generic" entry, else null.
facts::Json secure_boot(const facts::Json& computer);

// The entry's pattern: the value's text when it is a text, else ".*",
// matched without regard to case; fails when it is not a valid expression.
support::Result<std::regex> guide_regex(const facts::Json& pattern);

}  // namespace level
