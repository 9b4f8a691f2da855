// Flushing a whole volume to the disk, for stores run with the sync option.
// Any thread; blocks until the flush ends.
#pragma once

#include <filesystem>

#include "support/error.h"

namespace varrow_blobs::store::fs::sync_fs {

// Flushes the file system that holds `path` (syncfs); fails with the system
// error of the open or the flush.
support::Status sync(const std::filesystem::path& path);

}  // namespace varrow_blobs::store::fs::sync_fs
