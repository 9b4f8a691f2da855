// Recovery after an unclean stop in which the machine may have gone down:
// every complete entry that relies on a file of ours is demoted to a
// partial one (with a sizes file that records its size), so that the store
// checks it against its files when it next loads it. Runs inside the
// actor's first write transaction; the metadata actor's thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "support/error.h"
#include "varrow-blobs/store/fs/file.h"
#include "varrow-blobs/store/fs/meta/tables.h"
#include "varrow-blobs/store/fs/path_options.h"

namespace varrow_blobs::store::fs::meta::recovery {

struct RecoveryReport {
  std::uint64_t complete = 0;  // demoted to partial
  std::uint64_t partial = 0;   // partial entries whose bitfield file went
  std::uint64_t external = 0;  // external data, left alone
  bool operator==(const RecoveryReport&) const = default;
};

// Forces one file, or a folder opened for reading, to the device.
using Flush = std::function<support::Status(const File&)>;
support::Status flush_to_device(const File& f);

// Every file it writes, and then the data folder, is forced to the device
// with `flush` before it returns, so that the commit of the demoted entries
// never precedes the files they rely on.
// Errors: ActorError Storage, Inconsistent ("inline part missing for ...")
// or Other (a file step, with its context: "writing data", "flushing
// sizes", "flushing the data folder", ...).
support::Result<RecoveryReport> recover(Tables& tables, const PathOptions& paths,
                                        const Flush& flush = flush_to_device);
support::Result<std::vector<std::uint8_t>> inline_part(const Tables& tables, MDB_dbi table, const Hash& hash);
support::Status remove_if_exists(const std::filesystem::path& path);
void report(const RecoveryReport& r);

}  // namespace varrow_blobs::store::fs::meta::recovery
