/*
 * Matches option names after their dashes, ignoring case; names_option and check_osint share
 * after_dashes, so both accept the same dash forms.
 */
#include "launcher/command_line.h"

#include <cstring>

#include "support/encoding.h"

namespace paloven {
namespace {

// The text after one or two leading "-", or null when `arg` has none.
const char* after_dashes(const char* arg) {
  // At most two dashes go: "---app" leaves "-app", which equals no plain name.
  if (arg == nullptr || arg[0] != '-') return nullptr;
  ++arg;
  if (arg[0] == '-') ++arg;
  return arg;
}

}  // namespace

bool names_option(const char* arg, std::string_view name) {
  const char* rest = after_dashes(arg);
  return rest != nullptr && support::ascii_iequal(rest, name);
}

OsintCheck check_osint(int argc, const char* const argv[]) {
  constexpr std::string_view kOsint = "osint";
  for (int i = 1; i < argc; ++i) {
    const char* rest = after_dashes(argv[i]);
    if (rest == nullptr || strncasecmp(rest, kOsint.data(), kOsint.size()) != 0) continue;
    // In bounds, because the five characters before it matched.
    const char next = rest[kOsint.size()];
    if (next == '=') return OsintCheck::Allowed;
    if (next != '\0') continue;
    // argc counts the program's name, and testing it first keeps argv[2] and argv[3] from being
    // read on shorter lines.
    const bool shape = argc == 4 && names_option(argv[1], kOsint) &&
                       (names_option(argv[2], "url") || names_option(argv[2], "private-window")) &&
                       argv[3][0] != '-';
    return shape ? OsintCheck::Allowed : OsintCheck::Refused;
  }
  return OsintCheck::Allowed;
}

}  // namespace paloven
