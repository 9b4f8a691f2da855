#include "base/stale_parts.h"

#include "base/part_lock.h"
#include "base/unique.h"

namespace qiv_p2p_base::stale_parts {

namespace fs = std::filesystem;

std::vector<fs::path> remove_stale(const fs::path& folder) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!unique::is_part_name(path.filename().native())) continue;
    std::error_code status_ec;
    const auto status = fs::symlink_status(path, status_ec);
    if (status_ec) continue;
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) continue;
    // Held while it goes, so a writer that claimed it just now finds it
    // gone once it has the lock, and claims another.
    auto free = part_lock::PartLock::if_free(path);
    if (!free) continue;
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
    if (!remove_ec) removed.push_back(path);
  }
  return removed;
}

}  // namespace qiv_p2p_base::stale_parts
