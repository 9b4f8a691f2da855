// The mark of a part file or part folder that a live transfer writes: the
// writer holds an exclusive lock (flock) on it from the moment it claimed
// the name until it is kept or removed, and the lock goes with the writer's
// process, a killed one included. Two nodes may share one downloads folder
// (two data folders of one user): at start each removes the parts no one
// holds, of any age, and never one another node writes.
//
// Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "support/error.h"

namespace qiv_p2p_base::part_lock {

// Locks the part the caller just claimed at `path` through `fd` (open on
// it), waiting for a start that is looking at it. Errors: the system's, and
// "the part went while it was claimed" when a start removed it before the
// lock was taken (the caller claims a new one).
support::Status hold(int fd, const std::filesystem::path& path);

// A lock of its own on the part at `path` (a file or a folder), held while
// the PartLock lives.
class PartLock {
 public:
  // Claimed by the caller: as `hold`.
  static support::Result<PartLock> claimed(const std::filesystem::path& path);
  // Only when no one holds it: none when someone does, or it doesn't open,
  // or `path` no longer names what was opened.
  static std::optional<PartLock> if_free(const std::filesystem::path& path);

  PartLock(PartLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PartLock& operator=(PartLock&&) = delete;
  PartLock(const PartLock&) = delete;
  ~PartLock();

 private:
  explicit PartLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qiv_p2p_base::part_lock
