// How the launcher reads its own options on the command line: option names
// after one or two "-", compared without regard to case, and the check that
// keeps an "-osint" command line to its one allowed shape.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace paloven {

// Whether `arg` starts with "-" and, after one or two leading "-", equals
// `name` without regard to case.
bool names_option(const char* arg, std::string_view name);

enum class OsintCheck { Allowed, Refused };

// An argument naming "osint" allows only: -osint, then -url or
// -private-window, then one value that does not start with "-", and nothing
// else. An argument "-osint=..." ends the scan and allows the command line.
OsintCheck check_osint(int argc, const char* const argv[]);

}  // namespace paloven
