// How the checker reads its argument list. Both readers look at the whole
// list in order; unknown options are never an error. Pure; safe from any
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace check {

// Some argument is exactly `option`, or `option` followed by "=" (the rest
// is ignored).
bool has_flag(std::span<const std::string> args, std::string_view option);

// The argument after the first one that is exactly `option`, whatever it
// looks like; failing that, the text after "=" of the first argument that
// begins with `option` and "="; else none.
std::optional<std::string> option_text(std::span<const std::string> args, std::string_view option);

// The first argument that does not begin with "--" and does not follow an
// argument that is exactly "--facts".
std::optional<std::string> command_word(std::span<const std::string> args);

}  // namespace check
