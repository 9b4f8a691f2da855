// The changes a note took in since its file was last written whole, kept
// beside it as "{id}.vesk.log": one record per change taken in, appended
// and flushed, so taking an edit in costs what the edit holds rather than
// writing and reading back the whole note. A record is the 4-byte
// little-endian length of its bytes, the first 8 bytes of their BLAKE3,
// then the bytes (an update as the engine exports it).
//
// A record a kill cut short (the last one, too short for its length or
// failing its check) was never reported saved: reading stops before it
// and the next append writes over it. A record that fails its check with
// more behind it is damage, reported as such; the records before it read.
//
// No lock: the notes' write lock orders every use. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"

namespace qiv_p2p_notes::update_log {

struct Read {
  std::vector<std::string> records;
  // Bytes of whole, checked records from the start: where the next record
  // goes.
  std::uint64_t good = 0;
  // A record fails its check and more bytes follow it.
  bool damaged = false;
};

// The log's records; none when there is no log. Errors: the system's.
support::Result<Read> read(const std::filesystem::path& path);

// One record written `good` bytes in (what was there beyond is cut first),
// flushed to the disk, and the folder too when the log is new. On failure
// the log is cut back to `good`. Errors: the system's.
support::Status append(const std::filesystem::path& path, std::uint64_t good,
                       std::span<const std::uint8_t> bytes);

// The size one record of `bytes` bytes takes in the log.
std::uint64_t record_size(std::size_t bytes);

}  // namespace qiv_p2p_notes::update_log
