// Where a file-system blob store keeps its files: the data folder (each
// blob's data, outboard, sizes and bitfield files, named by the hash's hex
// text) and the folder for temporary files. The path functions only build
// paths; they touch no file. Immutable once made; shared by reference count
// between the store's parts; any thread.
#pragma once

#include <filesystem>

#include "varrow-blobs/hash.h"

namespace varrow_blobs::store::fs {

struct PathOptions {
  std::filesystem::path data_path;
  std::filesystem::path temp_path;

  std::filesystem::path data_file(const Hash& h) const { return data_path / (h.to_hex() + ".data"); }
  std::filesystem::path outboard_file(const Hash& h) const { return data_path / (h.to_hex() + ".obao4"); }
  std::filesystem::path sizes_file(const Hash& h) const { return data_path / (h.to_hex() + ".sizes4"); }
  std::filesystem::path bitfield_file(const Hash& h) const { return data_path / (h.to_hex() + ".bitfield"); }
  // A fresh name in the temporary folder.
  std::filesystem::path temp_file_name() const;
};

}  // namespace varrow_blobs::store::fs
