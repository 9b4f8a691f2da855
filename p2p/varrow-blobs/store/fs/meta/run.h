// The run record: a row "run" in "meta-0", written when the store opens and
// removed when it shuts down cleanly, so that the next open can tell an
// unclean stop (and whether the machine restarted meanwhile) from a clean
// one. Used on the metadata actor's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow-blobs/store/fs/meta/tables.h"

namespace varrow_blobs::store::fs::meta::run {

inline constexpr std::string_view kRunKey = "run";

struct RunWireFormat {
  std::optional<std::string> boot_id;
  bool synced = false;

  std::vector<std::uint8_t> encode() const;
  // Refuses another version, bad option or boolean bytes, text that is not
  // UTF-8 and records that end early; bytes after the record are ignored.
  static support::Result<RunWireFormat> decode(std::span<const std::uint8_t> bytes);
  bool operator==(const RunWireFormat&) const = default;
};

enum class Verdict : std::uint8_t { NotSynced = 0, Synced = 1, NoRecord = 2, SameBoot = 3 };

// Judges the stored record and replaces it with `current`. Errors:
// ActorError::Storage.
support::Result<Verdict> record(TableWriter& meta, MDB_dbi dbi, const RunWireFormat& current);
support::Status clear(TableWriter& meta, MDB_dbi dbi);

}  // namespace varrow_blobs::store::fs::meta::run
