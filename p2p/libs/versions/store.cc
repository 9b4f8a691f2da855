// The store of kept folders and the head and root of one kept folder.
#include "base/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/records_io.h"
#include "base/white_space.h"
#include "support/encoding.h"
#include "support/utf8.h"
#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

// The one branch that holds a kept folder's history. The initial head given when a repository is
// created has to name the same branch.
constexpr const char* kHead = "refs/heads/main";

// Component-wise: `inner` equals `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing "/"
    // With outer "/t/store" and inner "/t/store2" the last components differ and the answer is
    // false, where a plain text prefix would match. An inner path that runs out first lies above
    // `outer`, not in it.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Looks at the entry itself, so a symbolic link that leads nowhere still counts as something
// standing there.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Follows links, and any failure of stat reads as false, not only a missing entry.
bool has_metadata(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Every file and folder below `top`, and `top` itself, flushed to the disk.
Status flush_tree(const fs::path& top) {
  std::error_code ec;
  // Files go first and the folders that name them second; `top` comes last because the iterators
  // don't yield it. An error while iterating ends the loop through `ec` and is reported after it.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || it->is_directory(ec)) continue;  // folders below
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return support::fail(Error::from_errno(errno));
    Status done = qiv_p2p_base::store::flush_file(fd);
    ::close(fd);
    // The status is looked at only after the close, since a failure returns from here and would
    // otherwise leave the descriptor open.
    QIV_TRY_VOID(done);
  }
  if (ec) return support::fail(Error::from_errno(ec.value()));
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) && it->is_directory(ec))
      QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(it->path()));
  }
  if (ec) return support::fail(Error::from_errno(ec.value()));
  return qiv_p2p_base::store::flush_folder(top);
}

// Whole or not at all, and on the disk before it is relied on: a "root"
// cut short by a crash would make the folder a stranger to its copies.
Status write_text(const fs::path& p, std::string_view text) {
  return qiv_p2p_base::store::write_whole(p, text);
}

}  // namespace

// The buffer has one byte more than the digits for the closing NUL, which the returned string
// leaves out.
std::string hex_of(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return std::string(buf, GIT_OID_HEXSZ);
}

void Folder::RepoFree::operator()(git_repository* r) const {
  git_repository_free(r);
}

Folder::Folder(std::unique_ptr<git_repository, RepoFree> repo, fs::path path, fs::path sub)
    : repo_(std::move(repo)), path_(std::move(path)), sub_(std::move(sub)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

// Hashes the bytes exactly as given and resolves nothing: a caller must pass the canonical path,
// or the same folder gets a second id. The 20 digest bytes become 40 hex digits.
std::string Versions::id_of(std::string_view path_bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(path_bytes.data(), path_bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1 ||
      len != 20) {
    std::abort();  // SHA-1 is always there; a failure means a broken libcrypto
  }
  return support::hex_encode(std::span<const std::uint8_t>(digest, len));
}

// Opens the repository of `path`, or makes one the first time. Callers that must not create
// anything go through `find`, which checks for the repository before it comes here.
Result<Folder> Versions::keep(const fs::path& path) const {
  git::ensure_init();
  std::error_code ec;
  // Resolves links and "..", so that every spelling of a folder leads to one id. It fails for a
  // path that doesn't exist.
  fs::path canon = fs::canonical(path, ec);
  if (ec) {
    return support::fail(
        Error("no folder " + path.string()).caused_by(Error::from_errno(ec.value())));
  }
  struct stat st;
  if (::stat(canon.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return support::fail(canon.string() + " is not a folder");
  }
  // Both directions matter: a folder inside the store and a folder around it would each take the
  // store's own files into a history, and every save would then change what the next scan finds.
  if (within(canon, store_) || within(store_, canon)) {
    return support::fail("versions of Brannoc's own versions folder aren't kept");
  }
  fs::path sub = store_ / id_of(canon.native());
  fs::path repo_path = sub / "repo";
  git_repository* raw = nullptr;
  if (!has_metadata(repo_path)) {
    fs::create_directories(sub, ec);
    if (ec) return support::fail(Error::from_errno(ec.value()));
    // Written before the repository, whose presence marks the folder as kept. If this write fails,
    // the next call comes through this branch again and repeats it.
    QIV_TRY_VOID(write_text(sub / "folder", canon.native()));
    // HEAD names our head reference, so that git tools see the history.
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
    // The short form of `kHead`: libgit2 puts "refs/heads/" before it. The two must stay in step.
    opts.initial_head = "main";
    if (int rc = git_repository_init_ext(&raw, repo_path.c_str(), &opts); rc < 0)
      return git::fail(rc);
    // A new repository is a tree of folders and small files that the first
    // version stands on: all of it goes to the disk before it is used, and
    // so do the entries that name the new folders above it.
    Status flushed = flush_tree(repo_path);
    // For a store at "/d/store" this flushes the sub-folder, then "/d/store", then "/d", which
    // holds the store's own entry, and stops there or at the first failure.
    for (fs::path up = repo_path; flushed && up != store_.parent_path() && up.has_parent_path();) {
      up = up.parent_path();
      flushed = qiv_p2p_base::store::flush_folder(up);
    }
    if (!flushed) {
      // No Folder owns the repository until the return at the end, so this way out has to free it
      // by hand.
      git_repository_free(raw);
      return std::unexpected(std::move(flushed.error()));
    }
  } else if (int rc = git_repository_open_bare(&raw, repo_path.c_str()); rc < 0) {
    return git::fail(rc);
  }
  return Folder(std::unique_ptr<git_repository, Folder::RepoFree>(raw), std::move(canon),
                std::move(sub));
}

// A path that can't be resolved, or that has no repository in the store, gives an empty result and
// not an error. Errors come only from `keep`, once a repository is known to be there.
Result<std::optional<Folder>> Versions::find(const fs::path& path) const {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::optional<Folder>();
  if (!has_metadata(store_ / id_of(canon.native()) / "repo")) return std::optional<Folder>();
  QIV_TRY(auto folder, keep(path));
  return std::optional<Folder>(std::move(folder));
}

// Lists what the "folder" files say, without asking whether those paths still exist. Sub-folders
// whose file is unreadable or not UTF-8 are passed over, and a store that isn't there yet gives an
// empty list.
std::vector<std::string> Versions::kept() const {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(store_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto text = qiv_p2p_base::records::read_whole(it->path() / "folder");
    if (!text || !support::is_utf8(*text)) continue;
    found.emplace_back(*text);
  }
  // Orders by path component, so a folder's contents stay next to it: "/a/b" comes before "/a-b",
  // although "-" sorts before "/" as a byte.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& p : found) out.push_back(p.native());
  return out;
}

// Tries the kept folders in listed order and returns the first match. One that is gone or won't
// open is skipped, but a failure to read a root ends the search.
Result<std::optional<Folder>> Versions::by_root(std::string_view root) const {
  for (const auto& path : kept()) {
    auto found = find(path);
    if (!found || !*found) continue;
    QIV_TRY(auto r, (*found)->root());
    if (r && *r == root) return std::move(*found);
  }
  return std::optional<Folder>();
}

// Free means absent, or an empty folder that isn't kept. Whatever exists but can't be listed as a
// folder, such as a plain file, counts as taken.
bool Versions::taken(const fs::path& place) const {
  if (!exists_no_follow(place)) return false;
  std::error_code ec;
  fs::directory_iterator it(place, ec);
  if (ec) return true;
  if (it != fs::directory_iterator()) return true;
  auto found = find(place);
  return found && *found;
}

Result<Folder> Versions::receive(const fs::path& path, std::string_view from) const {
  fs::path chosen = path;
  if (taken(path)) {
    fs::path name = path.filename();
    // The name is needed only to build a sibling's name, so "/" or a path ending in ".." is
    // refused only when the place is taken.
    if (name.empty() || name == "." || name == "..") return support::fail("a folder with no name");
    // The device name comes from a peer: it must not add path components.
    std::string device = support::utf8_lossy(from);
    // "../../x" becomes ".._.._x", a single component. A NUL would cut the path short in the
    // system calls.
    std::replace(device.begin(), device.end(), '/', '_');
    std::replace(device.begin(), device.end(), '\0', '_');
    std::string stem = support::utf8_lossy(name.native());
    fs::path above = path.parent_path();
    chosen = above / (stem + " (from " + device + ")");
    for (std::uint64_t n = 2; taken(chosen); ++n) {
      chosen = above / (stem + " (from " + device + ", " + std::to_string(n) + ")");
    }
  }
  std::error_code ec;
  // An empty folder that is already there is fine here. The folder must exist before `keep`, which
  // can't resolve a missing path.
  fs::create_directories(chosen, ec);
  if (ec) return support::fail(Error::from_errno(ec.value()));
  return keep(chosen);
}

Result<std::optional<git_oid>> Folder::head() const {
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo_.get(), kHead);
  // No reference yet means no version yet, which is an ordinary state; other failures are errors.
  if (rc == GIT_ENOTFOUND) return std::optional<git_oid>();
  if (rc < 0) return git::fail(rc);
  git::Ref ref(raw);
  git_reference* resolved_raw = nullptr;
  // A symbolic reference has no target id of its own, so it is followed to a direct one first. The
  // id is copied out because it belongs to the reference.
  if (rc = git_reference_resolve(&resolved_raw, ref.get()); rc < 0) return git::fail(rc);
  git::Ref resolved(resolved_raw);
  const git_oid* target = git_reference_target(resolved.get());
  if (!target) return support::fail("the head points at nothing");
  return std::optional<git_oid>(*target);
}

Result<std::optional<std::string>> Folder::head_hex() const {
  QIV_TRY(auto h, head());
  if (!h) return std::optional<std::string>();
  return std::optional<std::string>(hex_of(*h));
}

Status Folder::set_head(const git_oid& commit, const std::string& log_text) const {
  return git::set_reference(repo_.get(), kHead, commit, log_text);
}

// The "root" file wins over the history, so a root given by `set_root` holds whatever is saved
// later. Without a readable file, the first parents are followed from the head down to a commit
// with none, and its id is written down to spare later calls the walk.
Result<std::optional<std::string>> Folder::root() const {
  if (auto text = qiv_p2p_base::records::read_whole(sub_ / "root")) {
    return std::optional<std::string>(std::string(qiv_p2p_base::trim_white_space(*text)));
  }
  QIV_TRY(auto h, head());
  if (!h) return std::optional<std::string>();
  git_oid at = *h;
  for (;;) {
    QIV_TRY(auto c, git::commit(repo_.get(), at));
    if (git_commit_parentcount(c.get()) == 0) break;
    at = *git_commit_parent_id(c.get(), 0);
  }
  std::string hex = hex_of(at);
  QIV_TRY_VOID(write_text(sub_ / "root", hex));
  return std::optional<std::string>(std::move(hex));
}

// The first root stays: with one known, the call succeeds and changes nothing. Asking `root()` can
// itself write the file when versions exist, so `text` counts only for a folder without history.
// It is stored as given and trimmed on reading.
Status Folder::set_root(const std::string& text) const {
  QIV_TRY(auto known, root());
  if (known) return {};
  return write_text(sub_ / "root", text);
}

}  // namespace qiv_versions
