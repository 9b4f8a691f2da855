// Copy-on-write cloning of a whole file, where the file system offers it
// (FICLONE on Linux). Blocking; any thread.
#pragma once

#include <filesystem>

#include "support/error.h"
#include "varrow-blobs/store/fs/file.h"

namespace varrow_blobs::store::fs {

// Makes `target`, which must not exist yet, a clone of `source`. Fails when
// the target exists or the file system cannot clone; a target made by a
// failed attempt is removed again.
support::Status clone_file(const std::filesystem::path& source, const std::filesystem::path& target);
// The same from a file already open for reading.
support::Status clone_file(const File& source, const std::filesystem::path& target);

}  // namespace varrow_blobs::store::fs
