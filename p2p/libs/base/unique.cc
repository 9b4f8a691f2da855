#include "base/unique.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "support/utf8.h"

namespace qiv_p2p_base::unique {

std::string numbered(std::string_view name, std::uint64_t n) {
  if (n == 0) return std::string(name);
  // A leading dot starts a hidden name, not an extension.
  std::string_view stem = name, ext;
  bool has_ext = false;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
    has_ext = true;
  }
  return fmt::format("{} ({}){}{}", support::utf8_lossy(stem), n, has_ext ? "." : "",
                     support::utf8_lossy(ext));
}

support::Result<std::filesystem::path> unique(const std::filesystem::path& folder,
                                              std::string_view name) {
  for (std::uint64_t n = 0;; ++n) {
    std::filesystem::path candidate = folder / numbered(name, n);
    int fd = -1;
    do {
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(support::Error::from_errno(errno));
  }
}

namespace {

// One move that refuses to replace: renameat2's no-replace flag, or where
// the file system lacks it, a hard link (which never replaces; files only)
// and the removal of the old name. False when the target exists.
support::Result<bool> move_if_free(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  while (true) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EINTR) continue;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(support::Error::from_errno(errno));
    break;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(support::Error::from_errno(errno));
  }
  if (::unlink(from.c_str()) != 0) return std::unexpected(support::Error::from_errno(errno));
  return true;
}

}  // namespace

support::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                         const std::filesystem::path& folder,
                                                         std::string_view name) {
  for (std::uint64_t n = 0;; ++n) {
    std::filesystem::path to = folder / numbered(name, n);
    QIV_TRY(bool moved, move_if_free(from, to));
    if (moved) return to;
  }
}

}  // namespace qiv_p2p_base::unique
