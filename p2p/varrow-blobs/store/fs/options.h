// The settings of the file-system blob store, built once and shared
// read-only by reference count between the store actor and every task and
// entity actor; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "varrow-blobs/store/fs/path_options.h"
#include "varrow-blobs/store/gc_config.h"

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
  // When set, the store runs the garbage collector on its runtime; the
  // node's store runs without it.
  std::optional<store::gc::GcConfig> gc;
  // Flush files and folders fully at the points where durability matters.
  bool sync = false;
};

}  // namespace varrow_blobs::store::fs::options
