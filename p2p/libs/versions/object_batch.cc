#include "versions/object_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/store.h"
#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions::git {

namespace fs = std::filesystem;
using support::Error;

namespace {

// Flushes run side by side up to this many at once: a save after a few
// changes flushes a few dozen files and folders, each set best in one go
// so that the file system joins them in one commit.
constexpr std::size_t kFlushesAtOnce = 32;

// The loose object's bytes: the header and the body, deflated as git's
// own default for loose objects does (fastest level).
support::Result<std::string> deflated(git_object_t kind, std::string_view bytes) {
  const std::string header =
      std::string(git_object_type2string(kind)) + " " + std::to_string(bytes.size()) + '\0';
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return support::fail("the object could not be compressed");
  std::string out(deflateBound(&z, header.size() + bytes.size()), '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(header.data()));
  z.avail_in = static_cast<uInt>(header.size());
  int rc = deflate(&z, Z_NO_FLUSH);
  if (rc == Z_OK) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    rc = deflate(&z, Z_FINISH);
  }
  const auto made = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return support::fail("the object could not be compressed");
  out.resize(made);
  return out;
}

// Runs `each(i)` for every i below n on up to kFlushesAtOnce threads, each
// taking the next i once it is done with one; the first failure is
// returned.
template <class Fn>
support::Status side_by_side(std::size_t n, Fn each) {
  std::vector<support::Status> results(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) results[i] = each(i);
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < std::min(n, kFlushesAtOnce); ++t) threads.emplace_back(work);
    work();
  }
  for (auto& r : results)
    if (!r) return r;
  return {};
}

support::Status flush_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return support::fail(Error("flushing " + p.string()).caused_by(Error::from_errno(errno)));
  auto flushed = qiv_p2p_base::store::flush_file(fd);
  ::close(fd);
  return flushed;
}

}  // namespace

ObjectBatch::ObjectBatch(git_repository* repo) : repo_(repo) {}

ObjectBatch::~ObjectBatch() {
  for (const auto& p : pending_) ::unlink(p.temp.c_str());
}

support::Result<git_oid> ObjectBatch::write(git_odb* odb, git_object_t kind, std::string_view bytes) {
  git_oid id;
  if (int rc = git_odb_hash(&id, bytes.data(), bytes.size(), kind); rc < 0) return fail(rc);
  const std::string hex = hex_of(id);
  if (ids_.contains(hex) || present(repo_, odb, id, true)) return id;
  const fs::path place = loose_path(repo_, id);
  const fs::path fan_out = place.parent_path();
  if (::mkdir(fan_out.c_str(), 0755) == 0) {
    new_fan_outs_.insert(fan_out);
  } else if (errno != EEXIST) {
    return support::fail(Error("making " + fan_out.string()).caused_by(Error::from_errno(errno)));
  }
  QIV_TRY(auto file, deflated(kind, bytes));
  std::string temp = (fan_out / "tmp_obj_qiv_XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return support::fail(Error("writing an object").caused_by(Error::from_errno(errno)));
  pending_.push_back({temp, place});
  ids_.insert(hex);
  std::size_t at = 0;
  while (at < file.size()) {
    const ssize_t n = ::write(fd, file.data() + at, file.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return support::fail(Error("writing an object").caused_by(Error::from_errno(err)));
    }
    at += static_cast<std::size_t>(n);
  }
  // Loose objects are read-only, as git makes them.
  const bool moded = ::fchmod(fd, 0444) == 0;
  const int err = errno;
  ::close(fd);
  if (!moded) return support::fail(Error("writing an object").caused_by(Error::from_errno(err)));
  return id;
}

support::Status ObjectBatch::flush() {
  if (pending_.empty()) return {};
  QIV_TRY_VOID(side_by_side(pending_.size(), [&](std::size_t i) { return flush_path(pending_[i].temp); }));
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // A broken copy that an older writer's crash left is replaced.
    if (::rename(pending_[i].temp.c_str(), pending_[i].place.c_str()) != 0) {
      const int err = errno;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return support::fail(Error("placing an object").caused_by(Error::from_errno(err)));
    }
    folders.insert(pending_[i].place.parent_path());
  }
  pending_.clear();
  ids_.clear();
  if (!new_fan_outs_.empty()) folders.insert(new_fan_outs_.begin()->parent_path());
  new_fan_outs_.clear();
  const std::vector<fs::path> list(folders.begin(), folders.end());
  return side_by_side(list.size(), [&](std::size_t i) { return qiv_p2p_base::store::flush_folder(list[i]); });
}

}  // namespace qiv_versions::git
