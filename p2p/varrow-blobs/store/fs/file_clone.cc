/*
 * Clones by creating the target exclusively and asking the kernel to share the source's blocks
 * with it, undoing the creation when that fails.
 */
#include "varrow-blobs/store/fs/file_clone.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "varrow-blobs/store/fs/file.h"

namespace varrow_blobs::store::fs {

support::Status clone_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  QIV_TRY(File src, File::open_read(source));
  return clone_file(src, target);
}

support::Status clone_file(const File& src, const std::filesystem::path& target) {
  // O_EXCL ensures that the file unlinked on failure is one this call made.
  QIV_TRY(File dst, File::open(target, O_WRONLY | O_CREAT | O_EXCL));
  if (::ioctl(dst.fd(), FICLONE, src.fd()) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    dst.close();
    ::unlink(target.c_str());
    return support::fail(support::Error::from_errno(err));
  }
  return {};
}

}  // namespace varrow_blobs::store::fs
