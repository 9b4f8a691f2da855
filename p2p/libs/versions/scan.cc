// The scan of a kept folder: every kept file with its blob in the store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

namespace {

__int128 mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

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

}  // namespace

Result<Scan> Folder::scan(git::ObjectBatch* batch) const {
  SeenCache old;
  if (auto bytes = qiv_p2p_base::records::read_whole(sub_ / "seen.json")) old = parse_seen(*bytes);
  QIV_TRY(auto odb, git::odb(repo_.get()));

  Scan out;
  SeenCache fresh;
  std::vector<std::pair<fs::path, std::string>> stack{{path_, ""}};
  while (!stack.empty()) {
    auto [dir_path, prefix] = std::move(stack.back());
    stack.pop_back();
    Dir dir{::opendir(dir_path.c_str())};
    if (!dir.d) {
      return support::fail(
          Error("reading " + dir_path.string()).caused_by(Error::from_errno(errno)));
    }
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
      fs::path full = dir_path / raw;
      struct stat st;
      // Named from the open folder: a path walk for each of its files costs
      // more than the rest of the check of an unchanged file.
      if (::fstatat(::dirfd(dir.d), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return support::fail(Error::from_errno(errno));
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(std::move(full), std::move(rel));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > largest_kept_) {
        out.not_kept.push_back(rel + " (" + std::to_string(size) + " bytes)");
        continue;
      }
      Seen seen{size, mtime_ns(st), (st.st_mode & 0111) != 0, {}};
      git_oid id;
      bool reuse = false;
      auto cached = old.find(rel);
      if (cached != old.end() && cached->second.size == seen.size &&
          cached->second.mtime == seen.mtime && cached->second.exec == seen.exec) {
        const std::string& hex = cached->second.oid;
        bool is_hex =
            hex.size() == GIT_OID_HEXSZ && std::all_of(hex.begin(), hex.end(), [](char c) {
              return std::isxdigit(static_cast<unsigned char>(c));
            });
        if (!is_hex || git_oid_fromstr(&id, hex.c_str()) < 0) {
          return support::fail("the seen cache holds a bad object id for " +
                               qiv_versions::quoted(rel));
        }
        // A cache that outlived its object (an older store that lost it in a
        // crash) must not make a tree that names a missing file.
        reuse = git::present(repo_.get(), odb.get(), id, false);
      }
      if (!reuse) {
        QIV_TRY(auto bytes, read_file(full));
        if (batch) {
          QIV_TRY(id, batch->write(odb.get(), GIT_OBJECT_BLOB, bytes));
        } else {
          QIV_TRY(id, git::write(repo_.get(), odb.get(), GIT_OBJECT_BLOB, bytes));
        }
      }
      seen.oid = hex_of(id);
      bool exec = seen.exec;
      fresh.emplace(rel, std::move(seen));
      out.snapshot.emplace(std::move(rel), Item{id, exec});
    }
  }
  std::sort(out.not_kept.begin(), out.not_kept.end());
  fs::path part = sub_ / "seen.json.part";
  QIV_TRY_VOID(qiv_p2p_base::records::write_file(part, write_seen(fresh)));
  std::error_code ec;
  fs::rename(part, sub_ / "seen.json", ec);
  if (ec) return support::fail(Error::from_errno(ec.value()));
  return out;
}

std::string quoted(std::string_view text) {
  return support::debug_quoted(text);
}

Result<std::string> safe(std::string_view path) {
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
