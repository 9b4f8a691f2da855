#include "host/door/files_serve.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include "home/files.h"
#include "support/async/on_pool.h"

namespace qiv_p2p_host::door {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The served file's bytes from `offset` on, `left` of them. The reads are
// of the page cache in the common case and at most 64 KiB, so they run on
// the connection's own thread.
class FileBody final : public Body {
 public:
  FileBody(Fd fd, std::uint64_t offset, std::uint64_t left) : fd_(std::move(fd)), offset_(offset), left_(left) {}

  Task<support::Result<std::size_t>> read(std::span<char> room) override {
    if (left_ == 0) co_return std::size_t{0};
    std::size_t want = std::min<std::uint64_t>({room.size(), kPiece, left_});
    for (;;) {
      ssize_t n = ::pread(fd_.get(), room.data(), want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return support::fail(support::Error::from_errno(errno));
      if (n == 0) {
        // Shrunk while it was sent: the answer is cut short, never filled.
        left_ = 0;
        co_return support::fail("the file ended early");
      }
      offset_ += static_cast<std::uint64_t>(n);
      left_ -= static_cast<std::uint64_t>(n);
      co_return static_cast<std::size_t>(n);
    }
  }
  std::optional<std::uint64_t> length() const override { return left_; }

 private:
  Fd fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// What the file system gave for a request, worked out on the pool.
struct Looked {
  enum { NotHere, Redirect, Outside, Serve } what = NotHere;
  std::string served;  // its path
  std::uint64_t size = 0, first = 0, length = 0;
  bool partial = false;
  Fd fd;
};

// The span of a file of `size` bytes to send.
void measure(Looked& out, std::uint64_t size, std::optional<std::string_view> range) {
  out.size = size;
  out.length = out.size;
  out.what = Looked::Serve;
  if (range) {
    auto span = qiv_home::files::part(*range, out.size);
    if (std::holds_alternative<qiv_home::files::Outside>(span)) {
      out.what = Looked::Outside;
      return;
    }
    if (auto* bytes = std::get_if<qiv_home::files::Bytes>(&span)) {
      out.partial = true;
      out.first = bytes->first;
      out.length = bytes->last - bytes->first + 1;
    }
  }
}

// Opens `name` (from `at`) only when no component of it is a symbolic
// link; errno tells why not.
int open_plain(int at, const char* name, bool read) {
  open_how how{};
  how.flags = read ? O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC : O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, at, name, &how, sizeof how));
}

// A system without the open that refuses links takes the pool's way.
std::atomic<bool> plain_opens{true};

bool plain_folder(std::string_view folder) {
  if (folder.starts_with('/')) return false;
  for (;;) {
    auto slash = folder.find('/');
    std::string_view part = folder.substr(0, slash);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    folder.remove_prefix(slash + 1);
  }
}

// The common case on the connection's own thread, without two hops to the
// pool and back (which cost more than the look-up itself): a path with no
// symbolic link in it and no "." or ".." is its own canonical path, inside
// the root by construction, so one open that refuses links gives what the
// resolution, the status and the open would. Nothing when the path needs
// the whole way (a link, something neither a file nor a folder, an error
// other than absence).
std::optional<Looked> look_plain(const std::filesystem::path& root, std::string_view folder,
                                 const std::string& relative, bool head, std::string_view path,
                                 std::optional<std::string_view> range) {
  if (!plain_opens.load(std::memory_order_relaxed) || !plain_folder(folder)) return std::nullopt;
  Looked out;
  std::string joined = root.native();
  for (std::string_view part : {folder, std::string_view(relative)}) {
    if (part.empty()) continue;
    if (!joined.ends_with('/')) joined += '/';
    joined += part;
  }
  const bool read = !head;
  Fd fd(open_plain(AT_FDCWD, joined.c_str(), read));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    if (errno == ENOSYS || errno == EPERM) plain_opens.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  out.served = std::move(joined);
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) {
      out.what = Looked::Redirect;
      return out;
    }
    Fd index(open_plain(fd.get(), "index.html", read));
    if (index.get() < 0) {
      if (errno == ENOENT) return out;
      return std::nullopt;
    }
    if (::fstat(index.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return out;
    out.served += "/index.html";
    fd = std::move(index);
  } else if (!S_ISREG(st.st_mode)) {
    return std::nullopt;
  } else if (path.ends_with('/')) {
    // A file is never a folder, whatever the safe path dropped.
    return out;
  }
  measure(out, static_cast<std::uint64_t>(st.st_size), range);
  if (out.what == Looked::Serve && read && out.length > 0) out.fd = std::move(fd);
  return out;
}

Looked look(const std::filesystem::path& root, std::string_view folder, const std::string& relative, bool head,
            std::string_view path, std::optional<std::string_view> range) {
  Looked out;
  auto canonical = qiv_home::files::resolve(root, folder, relative);
  if (!canonical) return out;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return out;
  out.served = canonical->native();
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) {
      out.what = Looked::Redirect;
      return out;
    }
    out.served += "/index.html";
    if (::stat(out.served.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  } else if (path.ends_with('/')) {
    return out;
  }
  measure(out, static_cast<std::uint64_t>(st.st_size), range);
  if (out.what != Looked::Serve) return out;
  if (head || out.length == 0) return out;
  int fd = ::open(out.served.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.what = Looked::NotHere;
    return out;
  }
  out.fd = Fd(fd);
  return out;
}

}  // namespace

Task<Response> serve_files(const Door& door, std::string_view folder, std::string_view rest,
                           std::string_view method, std::string_view path, std::optional<std::string_view> query,
                           std::optional<std::string_view> range) {
  if (method != "GET" && method != "HEAD") {
    Response r = plain(405, "This is a folder of files: GET or HEAD.");
    r.fields.add("allow", "GET, HEAD");
    co_return r;
  }
  auto relative = qiv_home::files::safe(rest);
  if (!relative) co_return plain(404, "Not here.");

  const bool head = method == "HEAD";
  auto plain_look = look_plain(door.home->root, folder, *relative, head, path, range);
  Looked looked;
  if (plain_look) {
    looked = std::move(*plain_look);
  } else {
    looked = co_await support::async::on_pool(door.blocking, look, door.home->root, folder,
                                              *relative, head, path, range);
  }

  switch (looked.what) {
    case Looked::NotHere:
      co_return plain(404, "Not here.");
    case Looked::Redirect: {
      Response r;
      r.status = 301;
      r.fields.add("location", query ? fmt::format("{}/?{}", path, *query) : fmt::format("{}/", path));
      co_return r;
    }
    case Looked::Outside: {
      Response r;
      r.status = 416;
      r.fields.add("content-range", fmt::format("bytes */{}", looked.size));
      co_return r;
    }
    case Looked::Serve:
      break;
  }
  Response r;
  r.status = looked.partial ? 206 : 200;
  // The type is the last name's: a path of that one name is all it needs.
  std::string_view name = looked.served;
  name.remove_prefix(name.rfind('/') + 1);
  r.fields.add("content-type", std::string(qiv_home::files::kind(std::filesystem::path(name))));
  r.fields.add("content-length", std::to_string(looked.length));
  r.fields.add("accept-ranges", "bytes");
  if (looked.partial)
    r.fields.add("content-range",
                 fmt::format("bytes {}-{}/{}", looked.first, looked.first + looked.length - 1, looked.size));
  if (looked.fd.get() >= 0) r.stream = std::make_unique<FileBody>(std::move(looked.fd), looked.first, looked.length);
  co_return r;
}

}  // namespace qiv_p2p_host::door
