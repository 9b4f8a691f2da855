// The scan of a kept folder: every kept file with its blob in the store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/lossy_names.h"
#include "base/records_io.h"
#include "support/utf8.h"
#include "versions/git_util.h"
#include "versions/object_batch.h"
#include "versions/seen.h"
#include "versions/versions.h"

namespace qiv_versions {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

__int128 mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

namespace {

// The whole file, opened without following a link that replaced it since
// it was listed.
Result<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return support::fail(Error::from_errno(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return support::fail(Error::from_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Dir {
  DIR* d;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// A kept file as the walk found it. Its full path is made only when it is
// read: a save walks every file of the folder, and most are as they were.
struct Found {
  std::string rel;
  std::string raw;         // its name on the disk
  std::size_t folder = 0;  // in Walked::folders
  Seen seen;               // without its id
};

struct Walked {
  std::vector<Found> files;
  std::vector<std::string> not_kept;
  std::vector<fs::path> folders;
};

// One folder's files, and its folders to `folders`; `index` is the folder's
// place in the walk's list of folders.
Status list_folder(const fs::path& dir_path, std::size_t index, const std::string& prefix,
                   std::uint64_t largest, Walked& out,
                   std::vector<std::pair<fs::path, std::string>>& folders) {
  Dir dir{::opendir(dir_path.c_str())};
  if (!dir.d)
    return support::fail(Error("reading " + dir_path.string()).caused_by(Error::from_errno(errno)));
  std::vector<std::string> raws;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir.d);
    if (!ent) {
      if (errno != 0) {
        return support::fail(
            Error("reading " + dir_path.string()).caused_by(Error::from_errno(errno)));
      }
      break;
    }
    std::string raw = ent->d_name;
    if (raw.starts_with('.')) continue;  // also "." and ".."
    raws.push_back(std::move(raw));
  }
  // Names whose text another entry's name already is can't be kept as
  // they are.
  auto names = qiv_p2p_base::lossy_names::resolve(std::move(raws));
  for (const auto& text : names.lost)
    out.not_kept.push_back((prefix.empty() ? text : prefix + "/" + text) +
                           std::string(qiv_p2p_base::lossy_names::kNotUtf8));
  for (auto& [raw, name] : names.kept) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    // Named from the open folder: a path walk for each of its files costs
    // more than the rest of the check of an unchanged file.
    if (::fstatat(::dirfd(dir.d), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return support::fail(Error::from_errno(errno));
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(dir_path / raw, std::move(rel));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > largest) {
      out.not_kept.push_back(rel + " (" + std::to_string(size) + " bytes)");
      continue;
    }
    out.files.push_back(Found{std::move(rel), std::move(raw), index,
                              Seen{size, mtime_ns(st), (st.st_mode & 0111) != 0, {}}});
  }
  return {};
}

// Folders are listed on this many threads at once: the look at each file
// is a call into the system, and a folder of many thousands of files
// otherwise waits on them one by one.
constexpr std::size_t kListers = 8;

// Every kept file below `top`, in path order, and what is not kept.
Result<Walked> list_all(const fs::path& top, std::uint64_t largest) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<fs::path, std::string>> queue{{top, ""}};
  std::size_t busy = 0;
  std::optional<Error> failed;
  Walked out;
  auto lister = [&] {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return failed || !queue.empty() || busy == 0; });
      if (failed || queue.empty()) return;  // failed, or nothing left to list
      auto [dir_path, prefix] = std::move(queue.back());
      queue.pop_back();
      const std::size_t index = out.folders.size();
      out.folders.push_back(dir_path);
      ++busy;
      guard.unlock();
      Walked mine;
      std::vector<std::pair<fs::path, std::string>> folders;
      Status listed = list_folder(dir_path, index, prefix, largest, mine, folders);
      guard.lock();
      --busy;
      if (!listed) {
        if (!failed) failed = std::move(listed.error());
      } else {
        for (auto& f : mine.files) out.files.push_back(std::move(f));
        for (auto& n : mine.not_kept) out.not_kept.push_back(std::move(n));
        for (auto& f : folders) queue.push_back(std::move(f));
      }
      changed.notify_all();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < kListers; ++i) threads.emplace_back(lister);
    lister();
  }
  if (failed) return support::fail(std::move(*failed));
  std::sort(out.files.begin(), out.files.end(),
            [](const Found& a, const Found& b) { return a.rel < b.rel; });
  std::sort(out.not_kept.begin(), out.not_kept.end());
  return out;
}

}  // namespace

SeenCache Folder::read_seen() const {
  if (auto bytes = qiv_p2p_base::records::read_whole(sub_ / "seen.json")) return parse_seen(*bytes);
  return {};
}

__int128 Folder::seen_time() const {
  struct stat st;
  if (::stat((sub_ / "seen.json").c_str(), &st) != 0) return 0;
  return mtime_ns(st);
}

Status Folder::write_seen_part(const SeenCache& cache) const {
  return qiv_p2p_base::records::write_file(sub_ / "seen.json.part", write_seen(cache));
}

Status Folder::place_seen() const {
  std::error_code ec;
  fs::rename(sub_ / "seen.json.part", sub_ / "seen.json", ec);
  if (ec) return support::fail(Error::from_errno(ec.value()));
  return {};
}

Result<Scan> Folder::scan() const {
  SeenCache fresh;
  QIV_TRY(auto out, scan_with(read_seen(), false, fresh, nullptr));
  QIV_TRY_VOID(write_seen_part(fresh));
  QIV_TRY_VOID(place_seen());
  return out;
}

Result<Scan> Folder::scan_with(const SeenCache& old, bool trusted, SeenCache& fresh,
                               git::ObjectBatch* batch) const {
  QIV_TRY(auto odb, git::odb(repo_.get()));
  QIV_TRY(auto walked, list_all(path_, largest_kept_));
  Scan out;
  out.not_kept = std::move(walked.not_kept);
  // Both in path order: each file's row is found by walking the rows along.
  auto row = old.files.begin();
  for (auto& [rel, raw, folder, seen] : walked.files) {
    while (row != old.files.end() && row->first < rel) ++row;
    git_oid id;
    bool reuse = false;
    if (row != old.files.end() && row->first == rel && row->second.size == seen.size &&
        row->second.mtime == seen.mtime && row->second.exec == seen.exec) {
      const std::string& hex = row->second.oid;
      if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, hex.c_str()) < 0) {
        return support::fail("the seen cache holds a bad object id for " +
                             qiv_versions::quoted(rel));
      }
      // A cache that is not the head's tree may have outlived its object
      // (an older store wrote it before its objects were on the disk, or
      // the user's git dropped an object no version names): it must not
      // make a tree that names a missing file.
      reuse = trusted || git::present(repo_.get(), odb.get(), id, false);
      if (reuse) seen.oid = hex;
    }
    if (!reuse) {
      QIV_TRY(auto bytes, read_file(walked.folders[folder] / raw));
      if (batch) {
        QIV_TRY(id, batch->write(odb.get(), GIT_OBJECT_BLOB, bytes));
      } else {
        QIV_TRY(id, git::write(repo_.get(), odb.get(), GIT_OBJECT_BLOB, bytes));
      }
      seen.oid = hex_of(id);
    }
    const bool exec = seen.exec;
    fresh.files.emplace_hint(fresh.files.end(), rel, std::move(seen));
    out.snapshot.emplace_hint(out.snapshot.end(), std::move(rel), Item{id, exec});
  }
  return out;
}

std::string quoted(std::string_view text) {
  return support::debug_quoted(text);
}

Result<std::string> safe(std::string_view path) {
  // A name already in its clean form, as every name of a version this
  // store wrote is, comes back as it is.
  bool clean = !path.empty();
  for (std::size_t start = 0; clean && start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    clean = end > start && path[start] != '.';
    start = end + 1;
  }
  if (clean) return std::string(path);
  auto refuse = [&] {
    return support::fail("not a name inside the folder: " + qiv_versions::quoted(path));
  };
  if (path.starts_with('/')) return refuse();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return refuse();
      continue;
    }
    first = false;
    if (part.starts_with('.')) return refuse();  // ".." and hidden names
    parts.push_back(part);
  }
  if (parts.empty()) return support::fail("an empty name");
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace qiv_versions
