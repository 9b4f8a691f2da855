// The checker's JSON text: compact (one line, no spaces) or pretty (two
// spaces a level, ": " after keys). Object members come out in ascending
// byte order of their keys, texts with the standard escapes and everything
// else as UTF-8, integers as integers and floating-point numbers in their
// shortest exact form with ".0" kept for whole values. Callers of other
// programs read this text, so its form is fixed.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "facts/record.h"

namespace check {

std::string compact(const facts::Json& value);
std::string pretty(const facts::Json& value);

// A double as the checker writes it ("8.0", "17.2", "null" when not finite).
std::string number_text(double value);

}  // namespace check
