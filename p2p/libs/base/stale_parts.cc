#include "base/stale_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/unique.h"

namespace qiv_p2p_base::stale_parts {

namespace fs = std::filesystem;

namespace {

// The latest modification time of `path` and, for a folder, of everything in it
// (links not followed); none when something can't be examined, which keeps
// the entry.
std::optional<std::time_t> newest_change(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::time_t newest = st.st_mtim.tv_sec;
  if (!S_ISDIR(st.st_mode)) return newest;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat inner{};
    if (::lstat(it->path().c_str(), &inner) != 0) return std::nullopt;
    newest = std::max(newest, inner.st_mtim.tv_sec);
  }
  if (ec) return std::nullopt;
  return newest;
}

}  // namespace

std::vector<fs::path> remove_stale(const fs::path& folder, std::chrono::seconds stale_after) {
  std::vector<fs::path> removed;
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(stale_after.count());
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!unique::is_part_name(path.filename().native())) continue;
    std::error_code status_ec;
    const auto status = fs::symlink_status(path, status_ec);
    if (status_ec) continue;
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) continue;
    auto newest = newest_change(path);
    if (!newest || *newest > before) continue;
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
    if (!remove_ec) removed.push_back(path);
  }
  return removed;
}

}  // namespace qiv_p2p_base::stale_parts
