/*
 * Makes random files and finds them again by content: both hash functions give BLAKE3 in hex, so
 * what write_random returned compares as text with what a later scan reports.
 */
#include "crash/files_seen.h"

#include <fstream>

#include "support/blake3.h"
#include "support/encoding.h"

namespace qiv_crash {

namespace fs = std::filesystem;

std::string write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    // Each draw gives eight bytes, lowest first, and the second bound cuts the last draw: size 10
    // takes two draws and two bytes of the second.
    for (std::uint64_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return support::hex_encode(support::blake3(support::as_bytes(bytes)));
}

std::optional<std::string> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  support::Blake3 hasher;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read falls short and ends the loop, but gcount still tells how many bytes came, so
    // they are hashed too.
    const auto got = in.gcount();
    if (got > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) return std::nullopt;
  return support::hex_encode(hasher.finalize());
}

std::vector<Found> Scanner::scan(const fs::path& folder) {
  std::vector<Found> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec) || stat_ec) continue;
    const fs::path path = it->path();
    if (path.filename().string().ends_with(".qiv-part")) continue;
    const std::uint64_t size = it->file_size(stat_ec);
    const auto time = it->last_write_time(stat_ec);
    if (stat_ec) continue;
    auto seen = seen_.find(path);
    if (seen == seen_.end() || seen->second.size != size || seen->second.time != time) {
      auto hash = hash_file(path);
      // Left out of this scan and not remembered, so the next scan tries the file again.
      if (!hash) continue;
      seen = seen_.insert_or_assign(path, Seen{size, time, *hash}).first;
    }
    out.push_back({path, size, seen->second.hash});
  }
  return out;
}

}  // namespace qiv_crash
