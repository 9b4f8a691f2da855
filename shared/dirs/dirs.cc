#include "dirs/dirs.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace qiv_dirs {
namespace {

// Paths are byte strings on this platform, so the variable is taken as it is,
// valid UTF-8 or not.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(std::string(v));
}

}  // namespace

std::filesystem::path home() {
  if (auto h = env_path("HOME")) return *h;
  if (auto p = env_path("USERPROFILE")) return *p;
  return ".";
}

std::filesystem::path data() {
  if (auto x = env_path("XDG_DATA_HOME")) return *x;
  return home() / ".local" / "share";
}

std::filesystem::path qiv() { return data() / "Brannoc"; }

}  // namespace qiv_dirs
