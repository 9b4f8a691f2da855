// Running an outside tool that reads bytes on its standard input (plutil
// converting diskutil's property lists): the bytes are written while its
// standard output is read, so neither side can block the other on a full
// pipe. Its standard error is left to the checker's own.
//
// Like every tool of the checker, the program is named by an argument list,
// never a shell text, and QIV_CHECK_TOOLS stand-ins apply (facts::tool_path).
// Keeps nothing between calls; safe from any thread (SIGPIPE is held back on
// the calling thread only, while it writes).
#pragma once

#include <string>
#include <string_view>

#include "facts/runner.h"
#include "support/error.h"

namespace steps {

// Runs `command`, writes `input` to its standard input and closes it, and
// returns its standard output and exit status (`errors` stays empty). A
// tool that stops reading early is not an error: the writing ends and its
// output is read as usual. Fails when it cannot be started or waited for,
// with "no answer after {N} s" past `seconds` (it is then killed), and with
// "too much output" past the limit.
support::Result<facts::RunOutcome> run_fed(const facts::Command& command, std::string_view input,
                                           unsigned seconds, const facts::RunLimits& limits = {});

}  // namespace steps
