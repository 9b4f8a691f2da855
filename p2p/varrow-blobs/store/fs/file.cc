/*
 * Wraps the POSIX descriptor calls so that each either finishes its whole job or reports an error
 * as support::Error. Opening goes through File::open, which checks the path, retries interruptions
 * and sets close-on-exec; the named variants differ just in their flags. Both writers share
 * write_whole, which loops over short counts, while their lambdas decide whether the offset is
 * explicit or the descriptor's own position. The positioned calls leave that position alone, so
 * write_all and seek_start are the pair that depends on it.
 */
#include "varrow-blobs/store/fs/file.h"

#include <cerrno>
#include <climits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/io_error.h"

namespace varrow_blobs::store::fs {

namespace {
// Single calls stay below what every platform accepts at once.
constexpr std::size_t kMaxIo = INT_MAX;

// Writes all of `data` through `once(bytes, count)`, one write(2) or
// pwrite(2) that moves its own offset, again after an interruption and
// until everything is written or a call fails.
template <class Once>
support::Status write_whole(std::span<const std::uint8_t> data, Once once) {
  while (!data.empty()) {
    const ssize_t w = once(data.data(), std::min(data.size(), kMaxIo));
    if (w < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::Error::from_errno(errno));
    }
    // A zero count sets no errno and makes no progress, so without this branch the loop could spin
    // forever.
    if (w == 0) {
      return support::fail(support::Error(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<std::size_t>(w));
  }
  return {};
}
}  // namespace

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the descriptor and then take back the -1 that
  // close() left.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close, such as the destructor's after an explicit one, do nothing
  // instead of closing a number that another open may have reused.
  fd_ = -1;
}

support::Status check_path(const std::filesystem::path& path) {
  // The system call would stop at the NUL and act on a shorter path than the caller named.
  if (path.native().find('\0') != std::string::npos) {
    return support::fail(
        support::Error(std::make_error_code(std::errc::invalid_argument), "file name contained an unexpected NUL byte"));
  }
  return {};
}

std::optional<int> os_errno(const support::Error& e) {
  // Takes the first link with a system or generic code, so an errno is still found under wrapping
  // errors.
  for (const auto& link : e.chain()) {
    if (link.code.category() == std::system_category() || link.code.category() == std::generic_category()) {
      return link.code.value();
    }
  }
  return std::nullopt;
}

support::Result<File> File::open(const std::filesystem::path& path, int flags) {
  QIV_TRY_VOID(check_path(path));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  return File(fd);
}

support::Result<File> File::open_read(const std::filesystem::path& path) { return open(path, O_RDONLY); }
support::Result<File> File::open_rw_create(const std::filesystem::path& path) { return open(path, O_RDWR | O_CREAT); }
support::Result<File> File::create(const std::filesystem::path& path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

support::Status File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) const {
  return write_whole(data, [&](const std::uint8_t* bytes, std::size_t n) {
    const ssize_t w = ::pwrite(fd_, bytes, n, static_cast<off_t>(offset));
    // Moves the by-value parameter, captured by reference: after a short write of 300 of 1000
    // bytes at 4096, the next call writes the other 700 at 4396.
    if (w > 0) offset += static_cast<std::uint64_t>(w);
    return w;
  });
}

support::Status File::write_all(std::span<const std::uint8_t> data) const {
  return write_whole(data, [&](const std::uint8_t* bytes, std::size_t n) { return ::write(fd_, bytes, n); });
}

support::Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd_, out.data() + got, std::min(out.size() - got, kMaxIo),
                              static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::Error::from_errno(errno));
    }
    // Zero means end of file: asking for 100 bytes at offset 950 of a 1000-byte file returns 50.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

support::Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  QIV_TRY(std::size_t got, read_at(offset, out));
  if (got < out.size()) return support::fail(support::io_error(support::IoKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

support::Result<std::uint64_t> File::length() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return support::fail(support::Error::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

support::Status File::truncate(std::uint64_t length) const {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return support::fail(support::Error::from_errno(errno));
  return {};
}

support::Status File::sync_all() const {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return support::fail(support::Error::from_errno(errno));
  return {};
}

support::Status File::seek_start() const {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return support::fail(support::Error::from_errno(errno));
  return {};
}

}  // namespace varrow_blobs::store::fs
