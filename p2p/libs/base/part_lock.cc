/*
 * Locks a part and then checks that the path still leads to the locked file, since a lock on a
 * part already removed guards nothing. A writer waits for the lock, while if_free gives up at once
 * when another holds it.
 */
#include "base/part_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qiv_p2p_base::part_lock {

namespace {

// Whether `path` (not followed) still names the file open as `fd`.
bool still_names(int fd, const std::filesystem::path& path) {
  // Device and inode together identify a file; lstat keeps a symlink from passing as its target.
  struct stat open_one {}, named {};
  if (::fstat(fd, &open_one) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

int open_part(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

support::Status hold(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(support::Error::from_errno(errno));
  }
  // A start that found it before the lock was taken may have removed it.
  if (!still_names(fd, path)) return support::fail("the part went while it was claimed");
  return {};
}

support::Result<PartLock> PartLock::claimed(const std::filesystem::path& path) {
  int fd = open_part(path);
  if (fd < 0) return std::unexpected(support::Error::from_errno(errno));
  // Owns `fd` from here, so a failing hold closes it.
  PartLock lock(fd);
  QIV_TRY_VOID(hold(fd, path));
  return lock;
}

std::optional<PartLock> PartLock::if_free(const std::filesystem::path& path) {
  int fd = open_part(path);
  if (fd < 0) return std::nullopt;
  PartLock lock(fd);
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0 || !still_names(fd, path)) return std::nullopt;
  return lock;
}

PartLock::~PartLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qiv_p2p_base::part_lock
