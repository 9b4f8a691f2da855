// Keeping a node running for the user without a terminal: the settings file
// "p2p.env" that every `serve` loads first, the per-user launchd agent that
// `service install` writes and loads (and `service remove` unloads), and the
// lighter `serve --background`, which starts one node with its standard
// error in a log file.
//
// launchd is reached only through the "launchctl" program, run with an
// argument vector (never through a shell). The programs "launchctl" and "id"
// are looked up on PATH; QIV_LAUNCHCTL and QIV_ID name other programs to run
// in their place (stand-ins where there is no launchd).
//
// Everything runs on the calling thread. load_settings changes the process
// environment, so it runs at start-up before any other thread exists.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace qiv_p2p_base::service {

inline constexpr std::string_view kLabel = "org.brannocos.qiv-p2p";

// $HOME, else $USERPROFILE, else the empty path.
std::filesystem::path home_dir();
// $XDG_CONFIG_HOME (when not empty), else home/.config, joined with
// "Brannoc/p2p.env".
std::filesystem::path settings_path();
// home/.local/bin/qiv-p2p
std::filesystem::path installed_bin();
// home/Library/LaunchAgents/org.brannocos.qiv-p2p.plist
std::filesystem::path agent_path();
// home/Library/Logs/qiv-p2p.log
std::filesystem::path agent_log();
// home/.qiv-p2p.log
std::filesystem::path background_log();

// One usable line of the settings file: trimmed; empty lines, "#" comments
// and lines without "=" give none. The value loses every double quote at
// its start and end; nothing is unescaped or expanded.
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line);
// Every usable line, in file order (all names, not only those loaded).
std::vector<std::pair<std::string, std::string>> parse_settings(std::string_view text);

// Puts each setting whose name begins with "QIV_" (the log filter QIV_LOG
// among them) into the environment unless a variable of that name is set,
// even to "". A missing or unreadable file changes nothing. Never fails.
void load_settings();

// The settings text after an installation: `old_text`'s lines, less every
// line whose trimmed name is one of `variables`, then "NAME=value" for each
// of them in order; newline-terminated.
std::string merged_settings(std::string_view old_text,
                            const std::vector<std::pair<std::string, std::string>>& variables);
// This process's variables whose names begin with "QIV_P2P_", in environment
// order. Entries that are not UTF-8 text, or whose value holds a line break
// (which the file could not keep on one line), are left out.
std::vector<std::pair<std::string, std::string>> node_variables();

// The agent's property list: runs `program` with "serve" at load, keeps it
// alive (at most one start every 5 s) and sends its standard error to
// `log`. The paths are XML-escaped.
std::string agent_plist(const std::filesystem::path& program, const std::filesystem::path& log);

// A program and its arguments, run without a shell.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
};
// Standard output followed by standard error (invalid UTF-8 replaced) when
// the program exits with 0. Errors: "couldn't run {:?}" over the system's
// error; "{:?} failed: {}" with its trimmed output.
support::Result<std::string> run(const Invocation& invocation);
// The trimmed output of "id -u"; "" when it cannot run or fails.
std::string uid();

// The service word: "install", "remove", "status" or "" (status). Output
// goes to `out`. Error: "qiv-p2p service install | remove | status (not {})".
support::Status main(std::string_view word, std::ostream& out);

// Starts `serve` of this program in the background, its standard error
// appended to background_log(), and returns once that child is the node
// answering on the data folder's control socket, within 10 s. Otherwise an
// error over what the child wrote to the log since its start (see
// detail::await_answer); a child that is still running is left to run.
support::Status background();

namespace detail {
// main with the running program's path given.
support::Status main(std::string_view word, std::ostream& out,
                     const std::filesystem::path& running);
// Starts `program serve` in a session of its own, standard input and output
// on the null device and standard error appended to `log`; gives its pid.
support::Result<pid_t> start_background(const std::filesystem::path& program,
                                        const std::filesystem::path& log);
// The path of the running program.
support::Result<std::filesystem::path> running_program();
}  // namespace detail

}  // namespace qiv_p2p_base::service
