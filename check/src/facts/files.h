// The files record: how much of the user's own data lives in the usual
// folders of the home folder (Desktop, Documents, Pictures, Music, Movies,
// Downloads). Reads metadata only and never follows a symbolic link.
//
// Safe from any thread; the walk has no time limit of its own.
#pragma once

#include <cstdint>
#include <filesystem>

#include "facts/record.h"

namespace facts::files {

struct Counters {
  double bytes = 0;
  std::uint64_t files = 0;
  double online_only_bytes = 0;  // nothing marks a file online-only here
  std::uint64_t online_only_files = 0;
};

// The files record for the folders under $HOME (the bare names, relative to
// the working folder, when HOME is unset or empty).
Json files_facts();

// Adds the sizes and the count of every file below `folder` to `counters`.
// What cannot be listed or read is left out silently.
void folder_walk(const std::filesystem::path& folder, Counters& counters);

}  // namespace facts::files
