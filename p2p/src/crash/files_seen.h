// Files on disk as the crash checks see them: random contents written for an
// operation, the BLAKE3 hash of a file's bytes, and the scan of a downloads
// folder that hashes each file once until it changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qiv_crash {

// Writes `size` random bytes to `path` (its folder made); their hash in hex.
std::string write_random(const std::filesystem::path& path, std::uint64_t size, std::mt19937_64& random);

// The hex BLAKE3 hash of the file's bytes; none when it can't be read.
std::optional<std::string> hash_file(const std::filesystem::path& path);

// A regular file found by a scan, and the hash of its bytes.
struct Found {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string hash;
};

class Scanner {
 public:
  // Every regular file below `folder` but part files (names ending with
  // ".qiv-part"), hashed again only when its size or time changed.
  std::vector<Found> scan(const std::filesystem::path& folder);

 private:
  struct Seen {
    std::uint64_t size;
    std::filesystem::file_time_type time;
    std::string hash;
  };
  std::map<std::filesystem::path, Seen> seen_;
};

}  // namespace qiv_crash
