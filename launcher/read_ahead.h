// Reading a library file ahead before the system loader maps it, so its
// pages come in with one large read instead of many faults.
//
// The extent to read is the end of the image's loaded segments: for a Mach-O
// 64-bit image (alone or as the 64-bit Arm slice of a universal file) its
// 64-bit segment commands, and for an ELF 64-bit little-endian image, the
// platform's own format, its loadable program headers. Any other file, or a
// malformed one, is left alone.
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace paloven {

struct ReadAheadExtent {
  std::uint64_t offset = 0;  // where the image starts in the file
  std::uint64_t length = 0;  // bytes from there to its last segment's end

  bool operator==(const ReadAheadExtent&) const = default;
};

// The part of `file` worth reading ahead; none for a file that is not a
// well-formed image of the kinds above or whose segments end at 0.
std::optional<ReadAheadExtent> read_ahead_extent(std::span<const std::uint8_t> file);

// Maps the file at `path`, finds its extent and advises the system to read
// it ahead; failures are silent. An empty path does nothing.
void read_ahead(const char* path);

}  // namespace paloven
