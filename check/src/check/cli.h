// The checker's command line: decides what was asked, gathers or reads the
// facts record, calls the part that answers and writes the answer. The
// default output, the exit statuses and the texts are read by other
// programs (the node program, level files), so they are fixed.
//
// The answering parts are reached through `Providers`; one that this build
// does not carry is left empty, and asking for it ends with a clear error
// (status kNotInBuild) instead of an answer. Tests hand in their own
// providers. `run` keeps no state; call it from one thread at a time.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "facts/record.h"

namespace check {

inline constexpr int kNotInBuild = 4;

struct Providers {
  // The live fact gathering of a Mac and the files scan.
  std::function<facts::Json()> mac_facts;
  std::function<facts::Json()> files_facts;
  // The advice record of a facts record, and its text rendering.
  std::function<facts::Json(const facts::Json& facts)> advice;
  std::function<std::string(const facts::Json& advice)> advice_words;
  // The level in force for a level id.
  std::function<facts::Json(std::string_view level_id)> level;
  // The step states of the level that fits the facts; `gathered` tells
  // whether the facts come from this computer (so its product folder and
  // disks may be read) or from a file.
  std::function<facts::Json(const facts::Json& facts, bool gathered)> steps;
  // One step run or planned: step id, argument, plan only.
  std::function<facts::Json(const std::string& step, const std::string& arg, bool plan)> run_step;
};

// What this build of the program carries.
Providers built_in();

// Runs the command line `args` (without the program path) and returns the
// exit status: 0 after an answer; 1 for a plan whose `ok` is not true; 2 for
// an unknown command word or an unreadable facts file; 3 when the --pipe
// file cannot be opened or written; kNotInBuild when the answer needs a part
// this build lacks.
int run(std::span<const std::string> args, const Providers& providers, std::ostream& out, std::ostream& err);

}  // namespace check
