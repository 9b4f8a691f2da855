/*
 * Removes leftover temporary files whose name carries the id of a process that has ended. Each
 * entry's name is parsed first, then its process is probed, and the file type is checked last. An
 * error on one entry skips it, while a listing error ends only that folder's scan.
 */
#include "base/stale_temps.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

namespace qiv_p2p_base::stale_temps {

namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
// another user, so it counts as running.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<pid_t> writer_of(std::string_view entry) {
  const auto last_dot = entry.rfind('.');
  if (last_dot == std::string_view::npos || !all_digits(entry.substr(last_dot + 1))) return std::nullopt;
  // Parsing from the right lets the name itself hold dots: "a.tmp.12.0" has last_dot 8 and pid_dot
  // 5, giving 12.
  const auto pid_dot = entry.rfind('.', last_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const std::string_view pid_text = entry.substr(pid_dot + 1, last_dot - pid_dot - 1);
  if (!all_digits(pid_text)) return std::nullopt;
  constexpr std::string_view kTmp = ".tmp";
  if (!entry.substr(0, pid_dot).ends_with(kTmp) || pid_dot == kTmp.size()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // An id too large for pid_t fails here, and 0 is refused because kill would take it as the
  // caller's own process group.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<fs::path> remove_stale(const std::vector<fs::path>& folders) {
  std::vector<fs::path> removed;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      auto pid = writer_of(path.filename().native());
      if (!pid || running(*pid)) continue;
      struct stat st;
      // lstat judges a link itself, not its target, so links are kept.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::error_code gone;
      if (fs::remove(path, gone)) removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace qiv_p2p_base::stale_temps
