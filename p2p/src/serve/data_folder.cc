#include "serve/data_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace qiv_p2p::serve {

namespace fs = std::filesystem;

support::Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return support::fail(support::Error(ec));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return support::fail(support::Error::from_errno(errno));
  return {};
}

std::size_t narrow_to_owner(const fs::path& folder) {
  // A folder closed to others keeps out all it holds, whatever the modes
  // inside (the stores make their own folders and files by the umask):
  // only one that was open needs its entries narrowed.
  struct stat top {};
  if (::lstat(folder.c_str(), &top) != 0 || S_ISLNK(top.st_mode) || (top.st_mode & 077) == 0) return 0;
  std::size_t narrowed = 0;
  auto narrow = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 077) == 0) return;
    if (::chmod(path.c_str(), mode & ~mode_t{077}) == 0) ++narrowed;
  };
  narrow(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    narrow(it->path());
  }
  return narrowed;
}

}  // namespace qiv_p2p::serve
