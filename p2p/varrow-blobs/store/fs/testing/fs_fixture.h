// Test helpers for the store's file layer: a fresh store folder with its
// options, blob content and the verified items of chosen chunk ranges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/store/fs/bao_file.h"
#include "varrow-blobs/store/fs/options.h"
#include "varrow-blobs/store/fs/store.h"

namespace varrow_blobs::store::fs::testing {

// A store folder under the system's temp folder, removed again at the end.
class TempStore {
 public:
  TempStore();
  ~TempStore();
  const std::filesystem::path& root() const { return root_; }
  bao_file::StoreContext context(const Hash& hash) const { return {options, hash, handles_.first}; }

 private:
  std::filesystem::path root_;
  std::pair<delete_set::ProtectHandle, delete_set::DeleteHandle> handles_;

 public:
  std::shared_ptr<options::Options> options;
  delete_set::ProtectHandle& protect = handles_.first;
  delete_set::DeleteHandle& deletes = handles_.second;
};

// Deterministic content of `size` bytes, varied by `seed`.
std::vector<std::uint8_t> blob_bytes(std::uint64_t size, std::uint8_t seed = 1);

struct Blob {
  std::vector<std::uint8_t> data;
  bao::Outboard ob;
  Hash hash() const { return Hash(ob.root); }
  // The parents and leaves a sender sends for these chunks, in stream order.
  std::vector<bao_file::BaoContentItem> items(const bao::ChunkRanges& chunks) const;
  // The batch's bitfield: the chunks covered, with the blob's size.
  api::proto::bitfield::Bitfield batch(const bao::ChunkRanges& chunks) const;
};
Blob make_blob(std::uint64_t size, std::uint8_t seed = 1);

// Drops `store`, the last handle of its store, and waits for the store's
// thread to end.
boost::asio::awaitable<void> drop_last_handle(FsStore store);

std::vector<std::uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);

}  // namespace varrow_blobs::store::fs::testing
