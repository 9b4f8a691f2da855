// Writing a version's files into the kept folder, going back to an older
// version and taking one file back.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "base/unique.h"
#include "base/white_space.h"
#include "versions/git_util.h"
#include "versions/seen.h"
#include "versions/versions.h"

namespace qiv_versions {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

std::unexpected<Error> sys_fail(int e) {
  return std::unexpected(Error::from_errno(e));
}

std::vector<std::string> components(const std::string& clean) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto slash = clean.find('/', at);
    out.push_back(clean.substr(at, slash - at));
    if (slash == std::string::npos) return out;
    at = slash + 1;
  }
}

// True when every folder above `clean` inside the kept folder is a real
// folder: a symbolic link on the way could lead a delete out of the folder.
bool real_folders_above(const fs::path& root, const std::string& clean) {
  auto parts = components(clean);
  fs::path at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Deletes the regular file at `clean` if one stands there; anything else
// (nothing, a folder, a link, a path through a link) is left alone.
Status delete_file(const fs::path& root, const std::string& clean) {
  if (!real_folders_above(root, clean)) return {};
  fs::path p = root / clean;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sys_fail(errno);
  return {};
}

// Named as text: an arrival looks at every file of the version.
bool regular_file_at(const fs::path& root, const std::string& clean) {
  std::string p;
  p.reserve(root.native().size() + 1 + clean.size());
  p += root.native();
  p += '/';
  p += clean;
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the regular file at `p` (if any) is the one the rows saw at
// `clean`: that file, looked at where it stands or where a move took it.
Result<bool> file_as_saved(const fs::path& p, const std::string& clean, const SeenCache& rows,
                           __int128 saved_at) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return sys_fail(errno);
  }
  if (!S_ISREG(st.st_mode)) return true;  // put and delete_file decide on these
  auto row = rows.files.find(clean);
  if (row == rows.files.end()) return false;  // it appeared since, or it isn't kept
  const Seen& seen = row->second;
  if (seen.size != static_cast<std::uint64_t>(st.st_size) || seen.exec != ((st.st_mode & 0111) != 0))
    return false;
  // Size and time as they were vouch for the content, but for a change
  // within the clock's step of the scan; a file touched since, or of that
  // step, is read again and its id compared.
  constexpr __int128 kStep = 2'000'000'000;
  if (seen.mtime == mtime_ns(st) && seen.mtime + kStep < saved_at) return true;
  git_oid now;
  if (git_odb_hashfile(&now, p.c_str(), GIT_OBJECT_BLOB) < 0) return false;
  return seen.oid.size() == GIT_OID_HEXSZ && git_oid_streq(&now, seen.oid.c_str()) == 0;
}

int swap_names(const fs::path& a, const fs::path& b, unsigned flags) {
  int r;
  do {
    r = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Moves the written `part` to `target`, or removes it. With a check, the
// file standing at the target leaves it in the same step as the new one
// comes (the two names swapped) and is looked at again where it went: a
// write of the user's after the last look and before the move is then in
// that file, which goes back. Without the swap a rename over the target
// would drop such a write with the file it went to. False when the target
// stays the user's.
Result<bool> place(const fs::path& part, const fs::path& target,
                   const std::function<Result<bool>(const fs::path&)>& still_free) {
  auto plain = [&]() -> Result<bool> {
    if (::rename(part.c_str(), target.c_str()) == 0) return true;
    const int e = errno;
    ::unlink(part.c_str());
    return sys_fail(e);
  };
  if (!still_free) return plain();
  if (swap_names(part, target, RENAME_EXCHANGE) == 0) {
    // `part` names what stood at the target now.
    auto mine = still_free(part);
    if (mine && *mine) {
      ::unlink(part.c_str());
      return true;
    }
    if (swap_names(part, target, RENAME_EXCHANGE) != 0) {
      return support::fail(Error("the changed file is kept as " + part.string())
                               .caused_by(Error::from_errno(errno)));
    }
    ::unlink(part.c_str());
    if (!mine) return std::unexpected(std::move(mine.error()));
    return false;
  }
  if (errno == ENOENT) {
    // Nothing stands there: one that comes meanwhile is the user's.
    if (swap_names(part, target, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
      ::unlink(part.c_str());
      return false;
    }
  }
  // A file system that swaps no names keeps only the look before.
  if (errno == EINVAL || errno == ENOSYS) return plain();
  const int e = errno;
  ::unlink(part.c_str());
  return sys_fail(e);
}

// Removes the regular file at `clean` unless `still_free` says it must
// stay. The file is moved aside to a hidden name and looked at there, so
// that a write of the user's just before its removal is seen; such a file
// goes back (under a free name beside it, should one have come at its
// own). True when nothing stays.
Result<bool> remove_checked(const fs::path& root, const std::string& clean,
                            const std::function<Result<bool>(const fs::path&)>& still_free) {
  QIV_TRY(bool mine, still_free(root / clean));
  if (!mine) return false;
  if (!real_folders_above(root, clean)) return true;
  const fs::path p = root / clean;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // A free hidden name, never one a leftover holds (the user's file a kill
  // left there in an earlier removal).
  const std::string hidden = qiv_p2p_base::unique::part_name(p.filename().native());
  fs::path aside;
  for (std::uint64_t n = 0;; ++n) {
    aside = p.parent_path() / qiv_p2p_base::unique::numbered(hidden, n);
    if (swap_names(p, aside, RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return true;
    if (errno != EINVAL && errno != ENOSYS) return sys_fail(errno);
    // A file system that swaps no names keeps only the look before.
    QIV_TRY_VOID(delete_file(root, clean));
    return true;
  }
  auto looked = still_free(aside);
  if (looked && *looked) {
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) return sys_fail(errno);
    return true;
  }
  if (swap_names(aside, p, RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) {
      return support::fail(Error("the changed file is kept as " + aside.string())
                               .caused_by(Error::from_errno(errno)));
    }
    QIV_TRY_VOID(qiv_p2p_base::unique::move_to_free_name(aside, p.parent_path(),
                                                         p.filename().native()));
  }
  if (!looked) return std::unexpected(std::move(looked.error()));
  return false;
}

}  // namespace

std::string went_back(std::optional<std::string_view> name,
                      std::optional<std::string_view> moment) {
  if (name) {
    auto trimmed = qiv_p2p_base::trim_white_space(*name);
    if (!trimmed.empty()) return "Went back to \"" + std::string(trimmed) + "\"";
  }
  if (moment) {
    auto trimmed = qiv_p2p_base::trim_white_space(*moment);
    if (!trimmed.empty()) return "Went back to the version of " + std::string(trimmed);
  }
  return "Went back to an earlier version";
}

Status Folder::put(std::string_view path, const Item& item) const {
  QIV_TRY(bool placed, put_unless(path, item, nullptr));
  (void)placed;
  return {};
}

Result<bool> Folder::put_unless(std::string_view path, const Item& item,
                                const std::function<Result<bool>(const fs::path&)>& still_free) const {
  QIV_TRY(auto clean, safe(path));
  auto parts = components(clean);
  // Whatever stands where a folder must go and is not a folder (a file, or
  // a link that could lead the write elsewhere) gives way.
  fs::path at = path_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // the rest is created below
      return sys_fail(errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlink(at.c_str()) != 0) return sys_fail(errno);
    break;
  }
  fs::path target = path_ / clean;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return support::fail("a folder stands where " + std::string(path) + " goes");
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return sys_fail(ec.value());
  QIV_TRY(auto blob, git::blob(repo_.get(), item.oid));
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                         static_cast<std::size_t>(git_blob_rawsize(blob.get())));

  // A free part name, never one a leftover holds: a kill between `place`'s
  // two swaps leaves the user's changed file under such a name, and it
  // stays. A link planted at the name is not written through.
  QIV_TRY(fs::path part, qiv_p2p_base::unique::unique(target.parent_path(),
                                                      qiv_p2p_base::unique::part_name(target.filename().native())));
  int fd = ::open(part.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::unlink(part.c_str());
    return sys_fail(e);
  }
  auto written = write_all(fd, bytes);
  if (written && ::fchmod(fd, item.exec ? 0755 : 0644) != 0) written = sys_fail(errno);
  if (::close(fd) != 0 && written) written = sys_fail(errno);
  // A look at the target once the new content is in the part file (the
  // user may have written it meanwhile), so that a changed file is not
  // even moved; `place` looks again after the move.
  bool free = true;
  if (written && still_free) {
    if (auto looked = still_free(target); !looked) {
      written = std::unexpected(std::move(looked.error()));
    } else {
      free = *looked;
    }
  }
  if (!written || !free) {
    ::unlink(part.c_str());
    if (!written) return std::unexpected(std::move(written.error()));
    return false;
  }
  return place(part, target, still_free);
}

std::function<Result<bool>(const fs::path&)> Folder::saved_check(const std::string& clean,
                                                                const SeenCache& rows,
                                                                __int128 saved_at) const {
  return [this, clean, &rows, saved_at](const fs::path& file) -> Result<bool> {
    // Behind a link nothing is written or deleted anyway.
    if (!real_folders_above(path_, clean)) return true;
    return file_as_saved(file, clean, rows, saved_at);
  };
}

Result<bool> Folder::as_saved(const std::string& clean, const SeenCache& rows,
                              __int128 saved_at) const {
  // Behind a link nothing is written or deleted anyway.
  if (!real_folders_above(path_, clean)) return true;
  return file_as_saved(path_ / clean, clean, rows, saved_at);
}

Status Folder::put_checked(const std::string& path, const Item& item, const SeenCache& rows,
                           __int128 saved_at, std::string_view device, const Snapshot& fresh,
                           std::vector<std::string>* kept_beside) const {
  QIV_TRY(auto clean, safe(path));
  // A file of the user's where a folder of the version must go would give
  // way in `put`: the arrival stops instead, so that the next save and
  // merge hold both.
  auto parts = components(clean);
  std::string above;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    above += (i ? "/" : "") + parts[i];
    if (!regular_file_at(path_, above)) continue;
    QIV_TRY(bool mine, as_saved(above, rows, saved_at));
    if (!mine) return support::fail("a file changed since the save stands where " + qiv_versions::quoted(path) + " goes");
  }
  QIV_TRY(bool placed, put_unless(clean, item, saved_check(clean, rows, saved_at)));
  if (placed) return {};
  std::string copy = beside(clean, device);
  auto taken = [&](const std::string& name) {
    struct stat st;
    return fresh.contains(name) || ::lstat((path_ / name).c_str(), &st) == 0;
  };
  for (int n = 2; taken(copy); ++n) copy = beside(clean, std::string(device) + ", " + std::to_string(n));
  QIV_TRY_VOID(put(copy, item));
  if (kept_beside) kept_beside->push_back(clean);
  return {};
}

Status Folder::become_files(const Snapshot& old, const Snapshot& fresh, std::string_view device,
                            std::vector<std::string>* kept_beside) const {
  // Every path is checked and every blob looked for before anything is
  // touched, so a refused name or a version that did not arrive whole
  // leaves the folder as it was.
  std::vector<std::string> gone;
  for (const auto& [path, _] : old) {
    if (fresh.contains(path)) continue;
    QIV_TRY(auto clean, safe(path));
    gone.push_back(std::move(clean));
  }
  QIV_TRY(auto odb, git::odb(repo_.get()));
  std::vector<std::pair<std::string, const Item*>> wanted;
  for (const auto& [path, item] : fresh) {
    QIV_TRY(auto clean, safe(path));
    auto before = old.find(path);
    if (before != old.end() && before->second == item && regular_file_at(path_, clean)) continue;
    if (!git::present(repo_.get(), odb.get(), item.oid, true)) {
      return support::fail("the version's file " + qiv_versions::quoted(path) +
                           " isn't in the store");
    }
    wanted.emplace_back(path, &item);
  }

  // What the save just before saw: a file the user wrote since then is
  // the user's, whatever the version holds.
  const SeenCache rows = read_seen();
  const __int128 saved_at = seen_time();
  std::set<std::string> candidates;
  for (const auto& clean : gone) {
    QIV_TRY(bool removed, remove_checked(path_, clean, saved_check(clean, rows, saved_at)));
    if (!removed) {
      if (kept_beside) kept_beside->push_back(clean);
      continue;
    }
    for (auto slash = clean.rfind('/'); slash != std::string::npos;
         slash = clean.rfind('/', slash - 1)) {
      candidates.insert(clean.substr(0, slash));
      if (slash == 0) break;
    }
  }
  for (const auto& [path, item] : wanted)
    QIV_TRY_VOID(put_checked(path, *item, rows, saved_at, device, fresh, kept_beside));

  std::vector<std::string> order(candidates.begin(), candidates.end());
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& folder : order) {
    if (real_folders_above(path_, folder + "/x")) ::rmdir((path_ / folder).c_str());
  }
  if (kept_beside) std::sort(kept_beside->begin(), kept_beside->end());
  return {};
}

Result<Version> Folder::go_back(std::string_view version, std::string_view author,
                                std::optional<std::string_view> moment) const {
  QIV_TRY(auto target, oid(version));
  QIV_TRY(auto target_version, this->version(target));
  QIV_TRY_VOID(save(author, "Before going back"));
  QIV_TRY(auto h, head());
  Snapshot old;
  if (h) {
    QIV_TRY(old, files_of(*h));
  }
  QIV_TRY(auto fresh, files_of(target));
  QIV_TRY_VOID(become_files(old, fresh, author));
  QIV_TRY(auto scanned, scan());
  QIV_TRY(h, head());
  std::vector<git_oid> parents;
  if (h) parents.push_back(*h);
  QIV_TRY(auto c, git::commit(repo_.get(), target));
  std::optional<std::string_view> name;
  if (target_version.name) name = *target_version.name;
  QIV_TRY(auto id, commit(*git_commit_tree_id(c.get()), parents, author, went_back(name, moment),
                          scanned.not_kept));
  return this->version(id);
}

Result<Version> Folder::take_back(std::string_view version, std::string_view path,
                                  std::string_view author) const {
  QIV_TRY(auto target, oid(version));
  QIV_TRY(auto files, files_of(target));
  QIV_TRY_VOID(save(author, "Before taking a file back"));
  QIV_TRY(auto clean, safe(path));
  const SeenCache rows = read_seen();
  if (auto it = files.find(clean); it != files.end()) {
    QIV_TRY_VOID(put_checked(clean, it->second, rows, seen_time(), author, files, nullptr));
  } else {
    QIV_TRY(bool removed, remove_checked(path_, clean, saved_check(clean, rows, seen_time())));
    (void)removed;
  }
  QIV_TRY(auto saved, save(author, "Took back " + std::string(path)));
  if (saved) return std::move(*saved);
  QIV_TRY(auto h, head());
  if (!h) return support::fail("no versions yet");
  return this->version(*h);
}

}  // namespace qiv_versions
