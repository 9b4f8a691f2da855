// An owned file descriptor with the positioned operations the store's files
// need: whole-buffer reads and writes at an offset (retrying interrupted
// calls), length, truncation and a full flush. Errors are the operating
// system's, as support::Error with the errno code. One owner at a time; the
// descriptor is closed when the File goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/error.h"

namespace varrow_blobs::store::fs {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  // `flags` as for open(2); new files get mode 0666 before the umask.
  static support::Result<File> open(const std::filesystem::path& path, int flags);
  static support::Result<File> open_read(const std::filesystem::path& path);
  // Read and write, created when missing, kept when present.
  static support::Result<File> open_rw_create(const std::filesystem::path& path);
  // Write only, created, truncated.
  static support::Result<File> create(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Writes every byte at `offset`; a call that accepts nothing fails with
  // "failed to write whole buffer".
  support::Status write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) const;
  // Appends at the file position.
  support::Status write_all(std::span<const std::uint8_t> data) const;
  // Reads into all of `out` from `offset`; ending early fails with an
  // unexpected end of file.
  support::Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Up to out.size() bytes from `offset`, fewer only at the end of the file.
  support::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  support::Result<std::uint64_t> length() const;
  support::Status truncate(std::uint64_t length) const;
  // Flushes the file's data and metadata to the device.
  support::Status sync_all() const;
  support::Status seek_start() const;

 private:
  int fd_ = -1;
};

// The error of a path holding a NUL byte, which no system call can take.
support::Status check_path(const std::filesystem::path& path);

// The errno of an error that came from the operating system, if it did.
std::optional<int> os_errno(const support::Error& e);

}  // namespace varrow_blobs::store::fs
