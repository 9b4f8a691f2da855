// Test helper: a small tmpfs the test mounts (tests run as root), to meet a
// disk that fills; unmounted when it goes. Where mounting isn't allowed the
// test is told why and skips.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace support::testing {

class SmallDisk {
 public:
  // Mounted at `at` (made when missing), hiding what the folder held.
  SmallDisk(unsigned mib, std::filesystem::path at) : path_(std::move(at)) {
    std::filesystem::create_directories(path_);
    const std::string options = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_not_ = std::strerror(errno);
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (!why_not_.empty()) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Empty once mounted; else why it couldn't be.
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }
  bool grow(unsigned mib) const {
    const std::string options = "size=" + std::to_string(mib) + "m";
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }
  // Writes `file` (on this disk) until no byte more fits; remove it to give
  // the room back.
  void fill(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string block(1 << 12, 'x');
    while (out << block << std::flush) {
    }
  }

 private:
  std::filesystem::path path_;
  std::string why_not_;
};

}  // namespace support::testing
