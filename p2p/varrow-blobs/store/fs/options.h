// The settings of the file-system blob store, built once and shared
// read-only by reference count between the store actor and every task and
// entity actor; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "varrow-blobs/store/fs/path_options.h"

namespace varrow_blobs::store::fs::options {

// Largest data and largest outboard kept inside the metadata database
// rather than in files.
struct InlineLimits {
  std::uint64_t max_data_inlined = 16384;
  std::uint64_t max_outboard_inlined = 16384;
};

// How much one read or write transaction of the metadata actor may cover.
struct BatchLimits {
  std::size_t max_read_batch = 10000;
  std::chrono::steady_clock::duration max_read_duration = std::chrono::seconds(1);
  std::size_t max_write_batch = 1000;
  std::chrono::steady_clock::duration max_write_duration = std::chrono::milliseconds(500);
};

struct Options {
  PathOptions path;
  InlineLimits inline_limits;
  BatchLimits batch;
  // Flush files and folders fully at the points where durability matters.
  bool sync = false;
};

}  // namespace varrow_blobs::store::fs::options
