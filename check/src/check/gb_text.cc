/*
 * Formats gigabyte sizes for sentences; negatives take the one-decimal branch.
 */
#include "check/gb_text.h"

#include <fmt/format.h>

namespace check {

std::string gb_text(double gb) { return gb < 10 ? fmt::format("{:.1f}", gb) : fmt::format("{:.0f}", gb); }

}  // namespace check
