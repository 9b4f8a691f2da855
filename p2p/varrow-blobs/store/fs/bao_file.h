// The storage of one open blob: what is known about it and where its bytes
// and outboard are, in memory or in files, as one of seven states; and the
// storage classes behind them (a partial blob in memory, a partial blob in
// its data, outboard and sizes files, a complete blob). Batches of verified
// Bao items land here, and the metadata entry state each step calls for is
// handed back to the caller.
//
// Nothing here is shared between threads: the blob's entity actor owns the
// storage and applies every operation under its handle's exclusive lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/api/proto/bitfield.h"
#include "varrow-blobs/bao/tree.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/delete_set.h"
#include "varrow-blobs/store/fs/file.h"
#include "varrow-blobs/store/fs/meta/entry_state.h"
#include "varrow-blobs/store/fs/options.h"
#include "varrow-blobs/store/fs/util.h"
#include "varrow-blobs/store/util/sparse_mem_file.h"

namespace varrow_blobs::store::fs::bao_file {

using api::proto::bitfield::Bitfield;
using meta::EntryState;
using options::Options;

// One verified item of a Bao stream.
struct BaoParent {
  bao::TreeNode node;
  std::array<std::uint8_t, bao::kPairSize> pair;  // left value, right value
};
struct BaoLeaf {
  std::uint64_t offset;
  support::SharedBytes data;  // at most one chunk group
};
using BaoContentItem = std::variant<BaoParent, BaoLeaf>;

// What the per-blob storage steps need of the store.
struct StoreContext {
  std::shared_ptr<const Options> options;
  Hash hash;
  delete_set::ProtectHandle protect;
};

// Where a stored parent's pair lies in the outboard of a blob of `size`
// bytes, or none when the tree of that size has no such parent.
std::optional<std::uint64_t> pair_offset(const bao::TreeNode& node, std::uint64_t size);

// A complete blob's data: bytes, or an open file with the blob's size.
struct FileAndSize {
  File file;
  std::uint64_t size = 0;
};
using DataMemOrFile = std::variant<support::SharedBytes, FileAndSize>;
// A complete blob's outboard: bytes (empty when none is needed) or a file.
using OutboardMemOrFile = std::variant<support::SharedBytes, File>;

struct CompleteStorage {
  DataMemOrFile data;
  OutboardMemOrFile outboard;
  std::uint64_t size() const;
};

class PartialFileStorage;

class PartialMemStorage {
 public:
  store::util::SparseMemFile data;
  store::util::SparseMemFile outboard;
  Bitfield bitfield;
  util::SizeInfo size;

  support::Status write_batch(std::uint64_t batch_size, std::span<const BaoContentItem> items);
  // Writes what is held to the blob's data, outboard and sizes files; no
  // bitfield file.
  support::Result<PartialFileStorage> persist(const StoreContext& ctx) &&;
  support::Result<std::pair<CompleteStorage, EntryState>> into_complete(const StoreContext& ctx) &&;
};

class PartialFileStorage {
 public:
  Bitfield bitfield;
  File data;
  File outboard;
  File sizes;

  // Opens (creating) the blob's files and takes the bitfield from its file,
  // or rebuilds it by verifying the data against the outboard.
  static support::Result<PartialFileStorage> load(const Hash& hash, const Options& options);
  support::Status write_batch(std::uint64_t batch_size, std::span<const BaoContentItem> items);
  support::Status write_bitfield(const std::filesystem::path& path, bool sync) const;
  support::Result<std::pair<CompleteStorage, EntryState>> into_complete(std::uint64_t size, const Options& options) &&;
};

// The bitfield that verifying the files finds: the size from the last whole
// size record, the chunk groups whose data and pairs check out under `hash`.
Bitfield rebuild_bitfield(const Hash& hash, const File& data, const File& outboard, const File& sizes);

// Up to `max` bytes from the start of the file.
support::Result<std::vector<std::uint8_t>> read_to_end(const File& file, std::uint64_t max);

// The first of the paths that opens for reading.
support::Result<File> open_external(std::span<const std::filesystem::path> paths);

class BaoFileStorage {
 public:
  struct Initial {};
  struct Loading {};
  struct Absent {};
  struct Poisoned {};
  using State = std::variant<Initial, Loading, Absent, PartialMemStorage, PartialFileStorage, CompleteStorage, Poisoned>;

  BaoFileStorage() = default;
  BaoFileStorage(State s) : state_(std::move(s)) {}

  const State& state() const { return state_; }
  State& state() { return state_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(state_); }

  // Lands a batch according to the state. On error the storage is gone and
  // the caller leaves the blob poisoned.
  static support::Result<std::pair<BaoFileStorage, std::optional<EntryState>>> write_batch(
      BaoFileStorage storage, std::span<const BaoContentItem> items, const Bitfield& batch, const StoreContext& ctx);

  // Must not be asked in the Initial, Loading or Poisoned states.
  Bitfield bitfield() const;

 private:
  State state_;
};

}  // namespace varrow_blobs::store::fs::bao_file
