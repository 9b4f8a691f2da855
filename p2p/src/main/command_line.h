// The qiv-p2p command line: the command table, the usage text and version
// line, turning a client command's operands into its one JSON request, and
// the error report that ends a failed command.
//
// run() is the body of the program; everything here is used by one thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/terminal.h"
#include "support/error.h"

namespace qiv_p2p {

inline constexpr std::string_view kVersion = "2026-11-26 b88293ea";

// The one-line usage text, with its newline.
std::string_view usage();

// The request of a client command (`words[0]` is the command word), none
// when the word is not a client command. Errors: "no file {}", "no file or
// folder {}", "no folder {}" when a path operand cannot be made canonical,
// and a refusal of a canonical path that is not UTF-8 text.
support::Result<std::optional<nlohmann::json>> request_for(std::span<const std::string> words);

// "Error: {message}", then the causes under "Caused by:", one a line.
std::string error_report(const support::Error& error);

// Runs one command line (the arguments after the program name) and gives
// the exit status: 0 success, 1 error, 2 missing or unknown command word.
int run(std::span<const std::string> words, Terminal& terminal);

}  // namespace qiv_p2p
