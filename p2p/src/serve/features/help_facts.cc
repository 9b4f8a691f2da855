/*
 * Collects what a helper is told about this computer and builds the phone link. facts() finds the
 * checker program, and check_with runs it into a temporary file, reads that back, parses it and
 * shrinks it until the whole message fits kFactsLimit. All of it is synchronous and may sleep
 * until the checker's limit, so callers keep it off the event loop. Trouble with the checker shows
 * in the "check" value and not as an error.
 */
#include "serve/features/help_facts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/store.h"
#include "support/utf8.h"

// POSIX leaves this declaration to the program; the checker inherits the whole environment through
// it.
extern char** environ;

namespace qiv_p2p::help {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCheckName = "qiv-check";
constexpr auto kPollGap = std::chrono::milliseconds(200);
// The checker writes a few kilobytes; past this its output is not read.
constexpr std::size_t kLongestOutput = 16 * 1024 * 1024;
constexpr std::string_view kBuiltInBase = "https://qiv-p2p.invalid/apps/visit/";

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

unsigned online_processors() {
  // sysconf gives -1 when it can't tell; that becomes 0.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

// A file of this call's own in the temporary folder, readable by this user
// only; its descriptor (closed on exec) and path.
std::optional<std::pair<int, fs::path>> output_file() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  std::string name = (folder / "qiv-check-XXXXXX.json").string();
  // 5 is the length of ".json", the suffix kept after the X's. The call writes the chosen name
  // into `name`, so the path is taken from it only afterwards.
  int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return std::pair{fd, fs::path(name)};
}

// Runs the checker with its output into `out`; whether it started. It is
// waited for in every case, killed once `limit` has passed.
bool run_checker(const fs::path& program, int out, std::chrono::seconds limit) {
  // `out` itself closes on exec, but its duplicate as standard output doesn't, so the checker
  // keeps just that one. Input and errors go to /dev/null.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  std::vector<char*> argv{path.data(), nullptr};
  pid_t pid = -1;
  int started = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;

  const auto began = Clock::now();
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // 0 means still running. An error other than EINTR means there is no child left to wait for.
    // The exit status isn't looked at: the checker is judged by its output alone.
    if (ended == pid || (ended < 0 && errno != EINTR)) return true;
    if (Clock::now() - began >= limit) {
      ::kill(pid, SIGKILL);
      // Even a killed child must be waited for, or it would stay as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return true;
    }
    std::this_thread::sleep_for(kPollGap);
  }
}

// The whole file behind `fd` from its start; none past kLongestOutput or
// on a read error.
std::optional<std::string> read_back(int fd) {
  // The checker wrote through a duplicate of this descriptor and so moved the shared offset;
  // without the rewind the read would start at the end.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > kLongestOutput) return std::nullopt;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::size_t compact_size(const json& value) {
  // By default dump throws on text that isn't UTF-8; replacing the bad bytes lets the size be
  // measured anyway.
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

}  // namespace

std::optional<fs::path> checker() {
  // Taken as it stands, without a look at the file: a path that can't be run ends as a null check,
  // with no search elsewhere.
  if (const char* set = std::getenv("QIV_CHECK")) return fs::path(set);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / kCheckName;
    if (regular_file(beside)) return beside;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  // The entry after the last colon is still tried before the loop ends. "/usr/bin::/bin" gives
  // "/usr/bin", an empty entry, which is skipped, and "/bin".
  for (bool last = false; !last;) {
    auto colon = rest.find(':');
    last = colon == std::string_view::npos;
    std::string_view folder = rest.substr(0, colon);
    if (!last) rest.remove_prefix(colon + 1);
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / kCheckName;
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

json check_with(const fs::path& program, std::chrono::seconds limit, const json& around) {
  auto file = output_file();
  if (!file) return nullptr;
  auto [fd, name] = *file;
  const bool ran = run_checker(program, fd, limit);
  std::optional<std::string> bytes = ran ? read_back(fd) : std::nullopt;
  ::close(fd);
  std::error_code ignored;
  // Removed before any of the returns below, so no outcome leaves the file behind.
  fs::remove(name, ignored);
  if (!ran) return nullptr;
  if (!bytes) return "too big to send";

  // With exceptions off, broken JSON, such as the partial output of a killed checker, comes back
  // as discarded.
  json output = json::parse(*bytes, nullptr, false);
  if (output.is_discarded()) return nullptr;
  json whole = around;
  whole["check"] = output;
  // The limit holds for the check together with the facts around it, not for the check alone. Too
  // big, it is cut down to its "facts" member, and if that doesn't fit either, a short text takes
  // its place.
  if (compact_size(whole) <= kFactsLimit) return output;
  auto inner = output.is_object() ? output.find("facts") : output.end();
  json reduced = {{"facts", inner != output.end() ? *inner : json(nullptr)}};
  whole["check"] = reduced;
  if (compact_size(whole) <= kFactsLimit) return reduced;
  return "too big to send";
}

json facts() {
  json out = {{"system", "macos"},
              {"arch", "aarch64"},
              {"computer", qiv_p2p_base::store::my_name()},
              {"cpus", online_processors()},
              {"check", nullptr}};
  if (auto program = checker()) out["check"] = check_with(*program, kCheckLimit, out);
  return out;
}

std::string enc(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes above 127 format as two hex digits: "é" becomes %C3%A9.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string cut(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it. "né!" cut to 2
  // gives the three bytes of "né".
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string visit_base() {
  auto set = qiv_p2p_base::store::env_text("QIV_VISIT_BASE");
  if (set && !set->empty()) return *set;
  return std::string(kBuiltInBase);
}

std::string phone_link(std::string_view host, std::string_view relay, std::string_view name,
                       const std::optional<std::string>& pass) {
  // Everything after # is the fragment, which browsers don't send to the web server. `host` goes
  // in unescaped, so it must hold no "&" or other reserved character.
  std::string link = visit_base() + "#host=" + std::string(host) + "&relay=" + enc(relay) +
                     "&name=" + enc(name);
  if (pass) link += "&pass=" + enc(*pass);
  return link;
}

}  // namespace qiv_p2p::help
