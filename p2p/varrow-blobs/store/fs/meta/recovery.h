// Recovery after an unclean stop in which the machine may have gone down:
// every complete entry that relies on a file of ours is demoted to a
// partial one (with a sizes file that records its size), so that the store
// checks it against its files when it next loads it. Runs inside the
// actor's first write transaction; the metadata actor's thread only.
#pragma once

#include <cstdint>
#include <filesystem>

#include "support/error.h"
#include "varrow-blobs/store/fs/meta/tables.h"
#include "varrow-blobs/store/fs/path_options.h"

namespace varrow_blobs::store::fs::meta::recovery {

struct RecoveryReport {
  std::uint64_t complete = 0;  // demoted to partial
  std::uint64_t partial = 0;   // partial entries whose bitfield file went
  std::uint64_t external = 0;  // external data, left alone
  bool operator==(const RecoveryReport&) const = default;
};

// Errors: ActorError Storage, Inconsistent ("inline part missing for ...")
// or Other (a file step, with its context).
support::Result<RecoveryReport> recover(Tables& tables, const PathOptions& paths);
support::Result<std::vector<std::uint8_t>> inline_part(const Tables& tables, MDB_dbi table, const Hash& hash);
support::Status remove_if_exists(const std::filesystem::path& path);
void report(const RecoveryReport& r);

}  // namespace varrow_blobs::store::fs::meta::recovery
