// The advice of the checker: from one facts record, the findings (what the
// computer has and what it means for installing Brannoc Omarchy), one line
// that sums up the machine, the three ways in with the steps that prepare
// each, and the way recommended. Other programs read the record inside the
// checker's default output, so its keys and texts are fixed.
//
// The advice never fails: every fact is optional and a missing or mistyped
// one reads as absent. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "facts/record.h"

namespace check::advice {

// The advice record: {"findings", "machine", "ways", "recommended"} and, on
// Windows when a finding stops, a top-level "prepare".
facts::Json advice(const facts::Json& facts);

// The one line that sums up the machine (the record's "machine").
std::string machine_line(const facts::Json& facts);

// The advice record as words for a person; ends in a line break.
std::string text_report(const facts::Json& advice);

}  // namespace check::advice
