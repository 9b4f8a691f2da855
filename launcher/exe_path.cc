#include "launcher/exe_path.h"

#include <unistd.h>

namespace paloven {

std::optional<std::string> executable_path() {
  char buf[kMaxExePath];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // A full buffer may be a cut path: refuse it rather than guess.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return without_dot_folders(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string without_dot_folders(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const bool folder_start = out.empty() || out.back() == '/';
    if (folder_start && path.substr(i, 2) == "./") {
      i += 2;
      continue;
    }
    out.push_back(path[i++]);
  }
  return out;
}

}  // namespace paloven
