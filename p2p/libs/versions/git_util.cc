#include "versions/git_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/store.h"
#include "versions/versions.h"

namespace qiv_versions::git {

namespace {

// The loose object's path as text, made in one piece: a save that can't
// trust its cache looks for the blob of every file of the folder.
std::string loose_text(git_repository* repo, const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  const std::string_view top = git_repository_path(repo);
  std::string out;
  out.reserve(top.size() + sizeof "/objects/" + GIT_OID_HEXSZ + 1);
  out += top;
  if (!out.ends_with('/')) out += '/';
  out += "objects/";
  out.append(hex, 2);
  out += '/';
  out.append(hex + 2, GIT_OID_HEXSZ - 2);
  return out;
}

}  // namespace

std::filesystem::path loose_path(git_repository* repo, const git_oid& id) {
  return std::filesystem::path(loose_text(repo, id));
}

namespace {

enum class Loose { absent, empty, there };

Loose loose_file(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return Loose::absent;
  return S_ISREG(st.st_mode) && st.st_size > 0 ? Loose::there : Loose::empty;
}

// Whether the loose object file inflates to a whole object whose id is
// `id`. Read here rather than through the store, which never ends inflating
// a stream cut short.
bool whole_loose(const std::string& path, const git_oid& id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    ::close(fd);
    return false;
  }
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  bool hashing = sha != nullptr && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) == 1;
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  std::string header;  // "blob 12" before its terminating zero
  bool in_header = true;
  std::uint64_t declared = 0, body = 0;
  int rc = Z_OK;
  while (hashing && rc != Z_STREAM_END) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // cut short: the stream has not ended
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && rc != Z_STREAM_END) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        hashing = false;
        break;
      }
      std::size_t made = out.size() - z.avail_out;
      if (EVP_DigestUpdate(sha, out.data(), made) != 1) hashing = false;
      std::size_t at = 0;
      for (; in_header && at < made; ++at) {
        if (out[at] != 0) {
          if (header.size() > 32) hashing = false;
          header.push_back(static_cast<char>(out[at]));
          continue;
        }
        in_header = false;
        auto blank = header.find(' ');
        if (blank == std::string::npos) hashing = false;
        for (std::size_t i = blank + 1; hashing && i < header.size(); ++i) {
          if (header[i] < '0' || header[i] > '9') hashing = false;
          declared = declared * 10 + static_cast<std::uint64_t>(header[i] - '0');
        }
      }
      body += made - at;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = hashing && rc == Z_STREAM_END && !in_header && body == declared &&
            EVP_DigestFinal_ex(sha, digest, &length) == 1 && length == GIT_OID_RAWSZ &&
            std::memcmp(digest, id.id, GIT_OID_RAWSZ) == 0;
  EVP_MD_CTX_free(sha);
  inflateEnd(&z);
  ::close(fd);
  return ok;
}

}  // namespace

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
  });
}

support::Error error(int rc) {
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return support::Error(e->message);
  return support::Error("the object store failed (code " + std::to_string(rc) + ")");
}

support::Result<Odb> odb(git_repository* repo) {
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, repo); rc < 0) return fail(rc);
  return Odb(raw);
}

support::Result<Commit> commit(git_repository* repo, const git_oid& id) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &id); rc < 0) return fail(rc);
  return Commit(raw);
}

support::Result<Tree> tree(git_repository* repo, const git_oid& id) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return fail(rc);
  return Tree(raw);
}

support::Result<Blob> blob(git_repository* repo, const git_oid& id) {
  git_blob* raw = nullptr;
  if (int rc = git_blob_lookup(&raw, repo, &id); rc < 0) return fail(rc);
  return Blob(raw);
}

bool present(git_repository* repo, git_odb* odb, const git_oid& id, bool whole) {
  const std::string path = loose_text(repo, id);
  switch (loose_file(path.c_str())) {
    case Loose::empty:
      return false;
    case Loose::absent:
      // Packed objects (a user's git gc) are checked by their pack's index.
      return git_odb_exists(odb, &id) != 0;
    case Loose::there:
      break;
  }
  return !whole || whole_loose(path, id);
}

support::Result<git_oid> write(git_repository* repo, git_odb* odb, git_object_t kind,
                               std::string_view bytes) {
  git_oid id;
  if (int rc = git_odb_hash(&id, bytes.data(), bytes.size(), kind); rc < 0) return fail(rc);
  if (present(repo, odb, id, true)) return id;
  // The store would take a broken file for the object and write nothing.
  auto path = loose_path(repo, id);
  if (loose_file(path.c_str()) != Loose::absent && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(support::Error::from_errno(errno));
  struct stat st;
  bool new_fan_out = ::stat(path.parent_path().c_str(), &st) != 0;
  if (int rc = git_odb_write(&id, odb, bytes.data(), bytes.size(), kind); rc < 0) return fail(rc);
  // The store flushes the object and its own folder, but not the entry of a
  // folder it had to make for it.
  if (new_fan_out)
    QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(path.parent_path().parent_path()));
  return id;
}

support::Status set_reference(git_repository* repo, const std::string& name, const git_oid& target,
                              const std::string& log_text) {
  const std::filesystem::path top(git_repository_path(repo));
  // The folders the store makes for a new reference, deepest first: their
  // entries are flushed too once it stands.
  std::vector<std::filesystem::path> made;
  for (auto up = (top / name).parent_path(); up.native().size() > top.native().size();
       up = up.parent_path()) {
    struct stat st;
    if (::stat(up.c_str(), &st) == 0) break;
    made.push_back(up);
  }
  for (int attempt = 0;; ++attempt) {
    git_reference* raw = nullptr;
    int rc = git_reference_create(&raw, repo, name.c_str(), &target, 1, log_text.c_str());
    if (rc >= 0) {
      git_reference_free(raw);
      for (const auto& folder : made)
        QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(folder.parent_path()));
      return {};
    }
    if (rc != GIT_ELOCKED || attempt > 0) return fail(rc);
    auto lock = std::filesystem::path(git_repository_path(repo)) / (name + ".lock");
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return fail(rc);
  }
}

}  // namespace qiv_versions::git
