// Internal to the versions library: the stat cache "seen.json" that lets a
// scan skip files whose size, modification time and execute bits are as
// they were, and lets a save take the tree of a folder whose files are as
// they were.
#pragma once

#include <sys/stat.h>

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

struct SeenCache {
  // Relative path of a kept file to what its scan saw.
  std::map<std::string, Seen> files;
  // Folder ("" for the top, else "a/b") to the id of its tree, as stored.
  // Only a save writes these, and it puts the cache in place only once its
  // version is on the disk and the head names it: the rows then are the
  // head's tree. While the head's tree is still the top row's, every id in
  // the cache names an object the store holds on the disk, for history is
  // only added to, nothing here removes an object, and git's own collector
  // keeps all that a reference reaches.
  std::map<std::string, std::string> trees;
};

// A file's modification time as a row holds it.
__int128 mtime_ns(const struct stat& st);

// Any malformed content gives an empty cache: a bad cache only costs time.
SeenCache parse_seen(std::string_view bytes);
// Compact JSON: {"path":{"size":..,"mtime":..,"exec":..,"oid":".."},...},
// then a row for each folder, named by the folder and "/" ("/" for the
// top), which no kept file is: ..,"a/b/":{"tree":".."}}
std::string write_seen(const SeenCache& cache);

}  // namespace qiv_versions
