/*
 * Makes the data folder, closes it to other users, words its failures and tidies it at a node's
 * start. These are separate steps that share no state; the caller sets their order, and tidying
 * must come before any task reads or writes there. Failures travel as support::Status, and
 * unusable puts advice on top of such an error while keeping its cause.
 */
#include "serve/data_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/circle_log.h"
#include "base/people.h"
#include "base/record_file.h"
#include "base/stale_temps.h"
#include "base/stamp.h"
#include "serve/answer/peers.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace fs = std::filesystem;

support::Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return support::fail(support::Error(ec));
  }
  // EEXIST passes because another process may make the folder after the check above. A plain file
  // at the path passes too, so success doesn't prove a folder is there; the first use inside it
  // then fails with ENOTDIR, which unusable explains.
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
    // Clears only group and other bits: 0664 becomes 0600, 0755 becomes 0700. Only a chmod that
    // worked is counted.
    if (::chmod(path.c_str(), mode & ~mode_t{077}) == 0) ++narrowed;
  };
  // The top folder goes first, so others are shut out before the walk starts, and it counts as one
  // entry itself. A walk that ends early on an error still leaves that door closed.
  narrow(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    narrow(it->path());
  }
  return narrowed;
}

support::Error unusable(const fs::path& folder, support::Error why) {
  const std::string path = folder.string();
  int code = 0;
  for (const auto& link : why.chain()) {
    // Takes the first nonzero errno-like code in the chain; other categories number their errors
    // differently. With none found, code stays 0 and the default text is used.
    if (link.code && (link.code.category() == std::generic_category() ||
                      link.code.category() == std::system_category())) {
      code = link.code.value();
      break;
    }
  }
  std::string told;
  switch (code) {
    case ENOTDIR:
    case EEXIST:
      told = fmt::format(
          "the data folder {} is not a folder (a file is there or on its way): move that file away, or set "
          "QIV_P2P_HOME to another folder",
          path);
      break;
    case EACCES:
    case EPERM:
      told = fmt::format(
          "this user may not write in the data folder {}: give it back to this user (chown, chmod u+rwx), or "
          "set QIV_P2P_HOME to a folder of this user's",
          path);
      break;
    case EROFS:
      told = fmt::format("the data folder {} is on a read-only disk: set QIV_P2P_HOME to a folder on a writable one",
                         path);
      break;
    case ENOSPC:
    case EDQUOT:
      told = fmt::format("the disk of the data folder {} is full: free some space on it and start again", path);
      break;
    default:
      told = fmt::format("can't use the data folder {}: check it, or set QIV_P2P_HOME to another folder", path);
  }
  return std::move(why).context(std::move(told));
}

support::Status circle_log_reads(std::string_view bytes) {
  QIV_TRY(auto log, qiv_p2p_base::circle::Log::parse(bytes));
  (void)log;
  return {};
}

void tidy_at_start(const fs::path& folder) {
  // talks/ holds the talk files, notes/ the notes, versions/ the kept
  // folders' stores (each kept folder's "root" and "folder" beside its repo).
  std::vector<fs::path> folders{folder, folder / "talks", folder / "notes", folder / "versions"};
  std::error_code ec;
  for (fs::directory_iterator it(folder / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    // Its own error code, so one entry whose type can't be read is passed over without ending the
    // loop.
    std::error_code kind;
    if (!it->is_symlink(kind) && it->is_directory(kind)) folders.push_back(it->path());
  }
  for (const auto& removed : qiv_p2p_base::stale_temps::remove_stale(folders))
    qiv_p2p_base::stamp::say(fmt::format("removed {}, left by a write that didn't finish",
                                         support::debug_quoted(removed.string())));
  for (const auto& line : qiv_p2p_base::people::mend_at_start()) qiv_p2p_base::stamp::say(line);
  // circle_log_reads decides whether the log is damaged; the last text completes the line told
  // when no good copy exists.
  if (auto line = qiv_p2p_base::record_file::mend(circle_path(), circle_log_reads,
                                                  "no new Circle is started over it"))
    qiv_p2p_base::stamp::say(*line);
}

}  // namespace qiv_p2p::serve
