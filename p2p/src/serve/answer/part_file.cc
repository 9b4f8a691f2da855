#include "serve/answer/part_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/part_lock.h"
#include "base/store.h"
#include "base/unique.h"

namespace qiv_p2p::serve {

namespace {

constexpr std::uint64_t kWindow = 8 << 20;

// Starts the disk writes of [from, from + len) and, before that, waits for
// those of the window before it: the receipt's dirty pages stay bounded and
// the flush at the end finds little left. Only a hint to the kernel: where
// it is refused the final flush does all the work, as it would anyway.
void write_behind(int fd, std::uint64_t from, std::uint64_t len) {
  if (from >= kWindow)
    ::sync_file_range(fd, static_cast<off_t>(from - kWindow), static_cast<off_t>(kWindow),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER);
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

}  // namespace

support::Result<PartFile> PartFile::create(const std::filesystem::path& folder,
                                           std::string_view name) {
  // A node starting beside this one may remove the part just claimed, before
  // it is locked; a second one is claimed then.
  for (int tries = 0;; ++tries) {
    QIV_TRY(auto path, qiv_p2p_base::unique::unique(folder, qiv_p2p_base::unique::part_name(name)));
    // The claimed name is ours alone; a link put there since is not followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      auto error = support::Error::from_errno(errno);
      ::unlink(path.c_str());
      return std::unexpected(std::move(error));
    }
    auto held = qiv_p2p_base::part_lock::hold(fd, path);
    if (held) return PartFile(folder, std::string(name), std::move(path), fd);
    ::close(fd);
    if (tries == 2 || held.error().code()) {
      if (held.error().code()) ::unlink(path.c_str());
      return std::unexpected(std::move(held.error()));
    }
  }
}

PartFile::PartFile(PartFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      kept_(other.kept_),
      written_(other.written_),
      started_(other.started_) {
  other.fd_ = -1;
  other.kept_ = true;
}

PartFile::~PartFile() {
  discard();
}

support::Status PartFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), INT_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::Error::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  while (written_ - started_ >= kWindow) {
    write_behind(fd_, started_, kWindow);
    started_ += kWindow;
  }
  return {};
}

support::Result<std::filesystem::path> PartFile::keep() {
  QIV_TRY_VOID(qiv_p2p_base::store::flush_file(fd_));
  // Moved while still open, and so still locked: a node starting beside
  // this one never takes it for left behind. The flush has reported what
  // the writes did; the close that follows has nothing more to tell.
  QIV_TRY(auto final_path, qiv_p2p_base::unique::move_to_free_name(path_, folder_, name_));
  kept_ = true;
  ::close(fd_);
  fd_ = -1;
  QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(folder_));
  return final_path;
}

void PartFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!kept_) ::unlink(path_.c_str());
  kept_ = true;
}

}  // namespace qiv_p2p::serve
