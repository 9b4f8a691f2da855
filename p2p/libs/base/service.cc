/*
 * Installs, removes and reports the node as a launchd agent, and can also start it as a detached
 * background process. Installing goes in a fixed order: program, settings file, agent file, then
 * unloading the old agent and loading the new one. Settings travel from the installing shell's
 * environment into a file, from which load_settings puts them back into a process's environment.
 * Outside programs go through one function that captures their output and turns a non-zero exit
 * into an error.
 */
#include "base/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "base/markup.h"
#include "base/service_ready.h"
#include "base/store.h"
#include "base/white_space.h"
#include "support/log.h"
#include "support/utf8.h"

extern char** environ;

namespace qiv_p2p_base::service {

namespace fs = std::filesystem;

namespace {

// What one run keeps of each output stream; launchctl's reports are a few
// kilobytes, and a runaway program must not fill the memory.
constexpr std::size_t kMaxOutput = 1 << 20;

// Keeps unset (none) apart from set but empty; callers decide what an empty value means.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string program_named(const char* override_variable, const char* standard) {
  auto v = env_raw(override_variable);
  // An override set to the empty string counts as unset, so the standard name is used.
  return v && !v->empty() ? *v : standard;
}

std::string launchctl() {
  return program_named("QIV_LAUNCHCTL", "launchctl");
}

// The agent's name as launchctl takes it, in the user's graphical session. Each call runs the id
// program through uid(), so install keeps the result for its loop.
std::string target() {
  return fmt::format("gui/{}/{}", uid(), kLabel);
}

support::Status make_folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name has no folder part, and there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(support::Error::from_errno(ec.value()));
  return {};
}

// The whole file as bytes; none when it is missing, an error when it is
// there but cannot be read.
support::Result<std::optional<std::string>> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT becomes "none"; install relies on this to tell a first install from settings it
    // can't read.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(support::Error::from_errno(errno));
  }
  std::string text;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(support::Error::from_errno(err));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// "a\r\nb\n" gives "a" and "b": the carriage return goes, and a final newline adds no empty line,
// while blank lines in between stay. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

// Drains both pipes of a child at once, so neither fills up and stalls it.
void collect(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds = {pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&out, &err};
  std::array<char, 4096> buf;
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure ends the collecting with what has been read so far.
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Compared with 0 and not with POLLIN, because a closed pipe may report only POLLHUP; the
      // read then returns 0 and ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so the finished stream no longer wakes it. run closes
        // the real descriptor later.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& sink = *sinks[i];
      // Past the limit bytes are still read but dropped, so the child never blocks on a full pipe.
      // With 100 bytes of room and 4096 read, 100 are kept; the inner min keeps the subtraction
      // from going below zero.
      sink.append(buf.data(), std::min(static_cast<std::size_t>(n),
                                       kMaxOutput - std::min(kMaxOutput, sink.size())));
    }
  }
}

}  // namespace

fs::path home_dir() {
  if (auto v = env_raw("HOME")) return *v;
  if (auto v = env_raw("USERPROFILE")) return *v;
  return {};
}

fs::path settings_path() {
  auto xdg = env_raw("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset.
  fs::path base = xdg && !xdg->empty() ? fs::path(*xdg) : home_dir() / ".config";
  return base / "Brannoc" / "p2p.env";
}

fs::path installed_bin() {
  return home_dir() / ".local" / "bin" / "qiv-p2p";
}
fs::path agent_path() {
  return home_dir() / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist");
}
fs::path agent_log() {
  return home_dir() / "Library" / "Logs" / "qiv-p2p.log";
}
fs::path background_log() {
  return home_dir() / ".qiv-p2p.log";
}

// ` QIV_X = "a=b" ` gives QIV_X and a=b: the split is at the first '=', blanks go from both parts,
// and double quotes go from the ends of the value, several in a row too. Blank lines, comments and
// lines without '=' give none.
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  std::string_view text = trim_white_space(line);
  if (text.empty() || text.starts_with('#')) return std::nullopt;
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim_white_space(text.substr(0, eq));
  std::string_view value = trim_white_space(text.substr(eq + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return std::pair(std::string(name), std::string(value));
}

// File order and repeated names are kept; load_settings lets the first of a repeated name win.
std::vector<std::pair<std::string, std::string>> parse_settings(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : split_lines(text)) {
    if (auto setting = parse_line(line)) out.push_back(std::move(*setting));
  }
  return out;
}

// Changes the process environment, so call it before other threads may be reading that.
void load_settings() {
  auto text = read_file(settings_path());
  // A file that is missing, unreadable or not UTF-8 leaves the environment as it is, without an
  // error.
  if (!text || !*text || !support::is_utf8(**text)) return;
  for (const auto& [name, value] : parse_settings(**text)) {
    // Other names are passed over, so the file can't set things like PATH.
    if (!name.starts_with("QIV_") && name != support::log::kFilterVariable) continue;
    // setenv refuses such names; a name with '=' cannot arise from the split.
    if (name.find('\0') != std::string::npos) continue;
    // What the environment already has wins over the file. It also makes the first of two lines
    // with the same name count, since that one is set by the time the second is reached.
    if (std::getenv(name.c_str()) != nullptr) continue;
    ::setenv(name.c_str(), value.c_str(), 0);
  }
}

// Old text "# a", "QIV_X=1", "B=2" with QIV_X=3 gives "# a", "B=2", "QIV_X=3": every old line of a
// given name goes and the new one is added at the end. Comments and other settings keep their
// order. A commented-out "#QIV_X=1" has another name and stays.
std::string merged_settings(std::string_view old_text,
                            const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::string_view> lines = split_lines(old_text);
  std::vector<std::string> added;
  for (const auto& [name, value] : variables) {
    std::erase_if(lines, [&](std::string_view line) {
      std::size_t eq = line.find('=');
      return eq != std::string_view::npos && trim_white_space(line.substr(0, eq)) == name;
    });
    // When `variables` holds a name twice, the last value stands.
    std::erase_if(added,
                  [&](const std::string& line) { return line.substr(0, line.find('=')) == name; });
    added.push_back(name + "=" + value);
  }
  std::string out;
  bool first = true;
  // The newline goes before each line but the first, and one more closes the text, so the file
  // ends in a newline. With no lines at all the result is that newline alone.
  auto put = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (std::string_view line : lines) put(line);
  for (const std::string& line : added) put(line);
  out += '\n';
  return out;
}

// The variables of this process that install copies into the settings file, because launchd
// doesn't start the agent with the shell's environment.
std::vector<std::pair<std::string, std::string>> node_variables() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Narrower than what load_settings accepts: other QIV_ variables can be written in the file by
    // hand but aren't copied. The file must stay UTF-8, or load_settings would ignore it whole.
    if (!text.starts_with("QIV_P2P_") || !support::is_utf8(text)) continue;
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = text.substr(eq + 1);
    // The file holds one setting a line, so a value with a line break would be read back cut
    // short.
    if (value.find_first_of("\r\n") != std::string_view::npos) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(value));
  }
  return out;
}

// RunAtLoad starts the node when the agent is loaded, KeepAlive restarts it whenever it ends, and
// ThrottleInterval keeps starts at least 5 seconds apart. Both paths are escaped, since a
// character such as & in one would make the XML unreadable.
std::string agent_plist(const fs::path& program, const fs::path& log) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- qiv-p2p always on (qiv-p2p service install). Remove: qiv-p2p service remove. -->\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key><array><string>{}</string><string>serve</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>ThrottleInterval</key><integer>5</integer>\n"
      "  <key>StandardErrorPath</key><string>{}</string>\n"
      "</dict></plist>\n",
      kLabel, markup_escaped(program.string(), Apostrophe::Escaped),
      markup_escaped(log.string(), Apostrophe::Escaped));
}

// Runs a program to its end and gives its output, standard output first and then standard error,
// not interleaved as they were written. A program that can't start, exits non-zero or dies from a
// signal is an error; in the last two cases its output is in the message. Blocks for as long as
// the program runs.
support::Result<std::string> run(const Invocation& invocation) {
  std::string quoted = fmt::format("{:?}", invocation.program);
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child except for the copies dup2 makes as
  // descriptors 1 and 2, which don't inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return support::fail(support::Error::from_errno(errno).context(fmt::format("couldn't run {}", quoted)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Kept because the two closes may change errno.
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return support::fail(support::Error::from_errno(err).context(fmt::format("couldn't run {}", quoted)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  // argv wants char*, but posix_spawnp doesn't write to the strings.
  argv.push_back(const_cast<char*>(invocation.program.c_str()));
  for (const std::string& a : invocation.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks a bare name up in PATH, and returns the error number instead of setting
  // errno.
  int rc =
      ::posix_spawnp(&pid, invocation.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return support::fail(support::Error::from_errno(rc).context(fmt::format("couldn't run {}", quoted)));
  }
  std::string out, err;
  // The pipes end only because the parent has closed its own write ends above; with one still
  // open, poll would wait forever. Draining also has to come before waitpid, as a child stuck on a
  // full pipe never exits.
  collect(out_pipe[0], err_pipe[0], out, err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return support::fail(support::Error::from_errno(errno).context(fmt::format("couldn't run {}", quoted)));
  }
  std::string both = support::utf8_lossy(out + err);
  // A child killed by a signal has no exit status, so WIFEXITED is asked first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return support::fail(fmt::format("{} failed: {}", quoted, trimmed(both)));
  return both;
}

// Asks the id program, whose printed number ends in a newline that has to go. Empty when the
// program fails.
std::string uid() {
  auto out = run({program_named("QIV_ID", "id"), {"-u"}});
  return out ? trimmed(*out) : std::string();
}

namespace {

// Each step needs the ones before it: the agent file names the installed program, and launchd
// reads the agent file when it is loaded. A failure returns at once and leaves the finished steps
// in place, so installing again goes over them anew.
support::Status install(std::ostream& out, const fs::path& running) {
  fs::path installed = installed_bin();
  QIV_TRY_VOID(make_folder_of(installed));
  // When the installed program is itself running the command, there is nothing to copy.
  if (running != installed) {
    // The copy is made beside the target, so the rename stays within one file system and swaps the
    // program in one step. A node still running from the old file keeps it, and a copy cut short
    // never stands under the installed name.
    fs::path fresh = installed.string() + ".new";
    std::error_code ec;
    fs::copy_file(running, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return support::fail(support::Error::from_errno(ec.value()).context(fmt::format("copying to {}", fresh.string())));
    fs::rename(fresh, installed, ec);
    if (ec)
      return support::fail(
          support::Error::from_errno(ec.value()).context(fmt::format("moving into {}", installed.string())));
  }

  fs::path settings = settings_path();
  // Only a missing file starts empty: one that is there but cannot be read
  // would otherwise be replaced by the copied variables alone.
  auto old = read_file(settings);
  if (!old)
    return support::fail(
        std::move(old).error().context(fmt::format("couldn't read {}", settings.string())));
  QIV_TRY_VOID(make_folder_of(settings));
  QIV_TRY_VOID(store::write_whole(settings, merged_settings(old->value_or(""), node_variables()), 0600));

  fs::path agent = agent_path();
  QIV_TRY_VOID(make_folder_of(agent));
  QIV_TRY_VOID(store::write_whole(agent, agent_plist(installed, agent_log())));

  // bootout may fail simply because no agent is loaded, so its result is dropped. It can also
  // return before the old agent is gone, and loading the same label again would then fail, hence
  // the wait below.
  std::string agent_target = target();
  (void)run({launchctl(), {"bootout", agent_target}});
  for (int i = 0; i < 50; ++i) {
    // print fails once the label is unknown, which ends the wait. At most 50 rounds of 200 ms,
    // about 10 seconds, after which loading is tried anyway.
    if (!run({launchctl(), {"print", agent_target}})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  QIV_TRY_VOID(run({launchctl(), {"bootstrap", fmt::format("gui/{}", uid()), agent.string()}}));

  out << fmt::format("qiv-p2p installed: {} (launchd agent {}); settings {}; log {}\n",
                     installed.string(), agent.string(), settings.string(), agent_log().string())
      << std::flush;
  return {};
}

// Unloads the agent before its file goes. Results are dropped, so removing something that isn't
// installed succeeds too.
support::Status remove(std::ostream& out, const fs::path& running) {
  (void)run({launchctl(), {"bootout", target()}});
  std::error_code ec;
  // With ec passed, a failure doesn't throw; its value isn't looked at.
  fs::remove(agent_path(), ec);
  fs::path installed = installed_bin();
  // When the installed program itself runs this command, its file stays.
  if (running != installed) fs::remove(installed, ec);
  out << fmt::format(
             "qiv-p2p removed. Kept: its key, devices and talks (the data folder) and the settings "
             "file {}\n",
             settings_path().string())
      << std::flush;
  return {};
}

// Any failure of launchctl print, also one to start it, is told as "not installed", and the
// command still succeeds.
support::Status status(std::ostream& out) {
  auto report = run({launchctl(), {"print", target()}});
  if (!report) {
    out << "not installed as a service\n" << std::flush;
    return {};
  }
  std::string state;
  std::istringstream lines(*report);
  for (std::string line; std::getline(lines, line);) {
    std::string t = trimmed(line);
    // The report has one item a line, indented, such as "state = running". Only the first match
    // counts, as nested parts further down may have states of their own; with no match the
    // brackets stay empty.
    if (t.starts_with("state")) {
      state = t;
      break;
    }
  }
  out << fmt::format("installed: {} ({})\n", installed_bin().string(), state) << std::flush;
  return {};
}

}  // namespace

namespace detail {

support::Result<fs::path> running_program() {
  std::error_code ec;
  // The kernel's link to the executable of this process, independent of argv[0] and PATH.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return support::fail(support::Error::from_errno(ec.value()).context("couldn't find the running program"));
  return self;
}

// Takes the running program's path as an argument, so it can be called with any path. Only install
// and remove use it; an empty word means status.
support::Status main(std::string_view word, std::ostream& out, const fs::path& running) {
  if (word == "install") return install(out, running);
  if (word == "remove") return remove(out, running);
  if (word == "status" || word.empty()) return status(out);
  return support::fail(fmt::format("qiv-p2p service install | remove | status (not {})", word));
}

// Starts "serve" and returns its pid without waiting, so the caller has to find out whether it
// stays up. An error here means only that the log couldn't be opened or the program couldn't be
// started.
support::Result<pid_t> start_background(const fs::path& program, const fs::path& log) {
  QIV_TRY_VOID(make_folder_of(log));
  // Appending keeps the output of earlier runs, which is why background notes the size beforehand.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_fd < 0) return support::fail(support::Error::from_errno(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Only standard error reaches the log; standard output is thrown away.
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: closing the terminal that started it does not
  // hang the node up.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program_text = program.string();
  // argv takes writable char*, hence an array and not a literal.
  char serve[] = "serve";
  char* argv[] = {program_text.data(), serve, nullptr};
  pid_t pid = -1;
  // No PATH search here: `program` is used as a path. The error comes back as the return value.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log_fd);
  if (rc != 0) return support::fail(support::Error::from_errno(rc).context("couldn't start qiv-p2p serve"));
  return pid;
}

}  // namespace detail

support::Status main(std::string_view word, std::ostream& out) {
  // Only installing and removing need to know which program this is.
  if (word == "install" || word == "remove") {
    QIV_TRY(fs::path running, detail::running_program());
    return detail::main(word, out, running);
  }
  // status doesn't look at the path, so an empty one will do.
  return detail::main(word, out, fs::path());
}

support::Status background() {
  QIV_TRY(fs::path running, detail::running_program());
  fs::path log = background_log();
  std::error_code ec;
  // Measured before the start: afterwards the child may already have written, and its first lines
  // would count as old. A log that doesn't exist yet gives an error, which becomes 0.
  std::uintmax_t log_start = fs::file_size(log, ec);
  if (ec) log_start = 0;
  QIV_TRY(pid_t child, detail::start_background(running, log));
  // A child that cannot lock the folder, bind its socket or start its node
  // ends at once; reporting success for it would leave the user believing
  // a node runs.
  return detail::await_answer(child, store::home(), log, log_start, std::chrono::seconds(10));
}

}  // namespace qiv_p2p_base::service
