// The command runner: every outside tool of the checker runs through here,
// with its standard streams captured and a deadline.
//
// Programs are named by absolute path (or by bare name, looked up on the
// search path). When the environment variable QIV_CHECK_TOOLS names a
// folder, every program is taken from that folder by its file name instead;
// that is how the checker runs against recorded stand-ins of the macOS tools.
//
// Runs keep nothing between calls and may be made from any thread. A run
// uses the calling thread to poll and two detached reader threads, which
// end when their pipe does (a pipe held open by a left-over grandchild keeps
// its thread blocked until the program exits).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/error.h"

namespace facts {

struct Command {
  std::string program;             // absolute path or bare name
  std::vector<std::string> args;   // without the program itself
};

struct RunOutcome {
  std::string output;  // all of standard output
  int code = 0;        // exit status, or -1 when a signal ended the command
  std::string errors;  // all of standard error
};

struct RunLimits {
  // Bytes kept per stream. A tool that prints more than this is not a tool
  // whose answer we can use, and holding it all would let it fill memory
  // before its deadline; such a run fails.
  std::size_t max_output = 32u << 20;
};

// The path that `program` is started from: QIV_CHECK_TOOLS/<file name> when
// that variable is set and not empty, else `program` itself.
std::string tool_path(const std::string& program);

// Runs `command` with standard input from the null device. Fails with the
// system's text when it cannot be started or waited for, with
// "no answer after {N} s" when it outlives `seconds` (it is then killed),
// and with "too much output" when a stream exceeds the limit.
support::Result<RunOutcome> run_with_deadline(const Command& command, unsigned seconds,
                                              const RunLimits& limits = {});

}  // namespace facts
