// The file a receipt writes while the body streams in: a hidden part file
// of its own in the downloads folder (".report.pdf.qiv-part", or
// ".report.pdf (1).qiv-part" while another receipt of the same name is
// writing), moved to a free final name once the bytes are checked. It is
// locked (part_lock) from its claim until it is kept or removed, so that a
// node starting beside this one leaves it alone.
//
// Keeping is durable before it returns: the file's bytes reach the disk, the
// file is moved under the first free name without ever replacing what is
// there (a file another receipt just put there included), and the folder's
// new entry reaches the disk. A part file that is not kept is removed.
//
// Blocking calls; a PartFile is used by one task at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_p2p::serve {

class PartFile {
 public:
  // Claims the part file for `name` in `folder` (which exists) and opens
  // it. Errors: the system's.
  static support::Result<PartFile> create(const std::filesystem::path& folder,
                                          std::string_view name);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile();  // removes the part file unless it was kept

  const std::filesystem::path& path() const { return path_; }

  // Appends every byte. The disk writes of a long file start as it grows
  // and at most two windows of 8 MiB wait unwritten, so keeping a large
  // file does not wait for all of it at the end. Errors: the system's.
  support::Status write(std::span<const std::uint8_t> bytes);

  // Flushes the file, moves it to the first free "name", "stem (n).ext" in
  // the folder and flushes the folder; the final path. Errors: the
  // system's; the part file stays until the PartFile goes.
  support::Result<std::filesystem::path> keep();

  // Closes and removes the part file now; a failure to remove is ignored.
  void discard();

 private:
  PartFile(std::filesystem::path folder, std::string name, std::filesystem::path path, int fd)
      : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)), fd_(fd) {}

  std::filesystem::path folder_;
  std::string name_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::uint64_t written_ = 0;  // bytes appended
  std::uint64_t started_ = 0;  // bytes whose disk writes were started
};

}  // namespace qiv_p2p::serve
