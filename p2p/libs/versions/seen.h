// Internal to the versions library: the stat cache "seen.json" that lets a
// scan skip files whose size, modification time and execute bits are as
// they were.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qiv_versions {

struct Seen {
  std::uint64_t size = 0;
  __int128 mtime = 0;  // ns since the epoch; 0 before it, -1 when unreadable
  bool exec = false;
  std::string oid;  // as stored; checked when it is used
};

using SeenCache = std::map<std::string, Seen>;

// Any malformed content gives an empty cache: a bad cache only costs time.
SeenCache parse_seen(std::string_view bytes);
// Compact JSON: {"path":{"size":..,"mtime":..,"exec":..,"oid":".."},...}
std::string write_seen(const SeenCache& cache);

}  // namespace qiv_versions
