/*
 * Opens the path just to get a descriptor on its volume, which syncfs then flushes whole.
 */
#include "varrow-blobs/store/fs/sync_fs.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace varrow_blobs::store::fs::sync_fs {

support::Status sync(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  int rc = ::syncfs(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return support::fail(support::Error::from_errno(err));
  return {};
}

}  // namespace varrow_blobs::store::fs::sync_fs
