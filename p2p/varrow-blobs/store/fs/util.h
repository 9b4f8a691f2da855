// File helpers of the blob store: temporary names, the checksummed bitfield
// file of a partial blob, size records, full flushes of files and folders,
// and the start-up cleaning of the temporary folder. Blocking calls without
// locks; the blob's entity actor is the only writer of its files, and each
// thread draws temporary names from the operating system's generator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/error.h"
#include "varrow-blobs/api/proto/bitfield.h"
#include "varrow-blobs/store/fs/file.h"

namespace varrow_blobs::store::fs::util {

using api::proto::bitfield::Bitfield;

// 32 lower-case hex characters of fresh random bytes, then ".temp".
std::string temp_name();

// The file: BLAKE3 of the rest (32 bytes), then the encoded bitfield. Not
// flushed: a torn file is caught by the checksum when it is read.
support::Status write_checksummed(const std::filesystem::path& path, const Bitfield& bitfield);

// Reads the bitfield and leaves the file empty, which marks the blob dirty
// while it is open. Fails "File marked dirty" for an empty file, "File too
// short", "Hash mismatch", or with the decoder's error; the file is emptied
// whenever it could be read at all.
support::Result<Bitfield> read_checksummed_and_truncate(const std::filesystem::path& path, bool sync);

// The size claimed with the highest leaf written so far.
struct SizeInfo {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Records `size` in the entry of the leaf's chunk group.
  support::Status persist(const File& sizes) const;
};

// Full flush of one file or folder to the device.
support::Status sync_file(const std::filesystem::path& path);
support::Status sync_dir(const std::filesystem::path& path);

// Removes the regular files (and links to them) directly in `dir`; logs and
// goes on where that fails.
void remove_all_files(const std::filesystem::path& dir);

}  // namespace varrow_blobs::store::fs::util
