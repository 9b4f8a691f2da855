// The sorted table: the immutable byte format in which the engine's
// key-value stores are written out and read back. "VESK", a version byte,
// the blocks in key order, then the block count, one meta entry per block
// (offset, first key, flags, last key), the meta checksum and the meta
// offset. Every block ends with the xxHash32 of its stored body.
//
// Tables arrive from other devices inside document snapshots, so reading
// never trusts them: import checks the layout, the meta checksum and
// (unless told not to) every block checksum; a block is decoded on first use
// and a block that fails its checksum or its structure is an error for the
// read that met it. A table is immutable and may be read from several
// threads; its block cache is internally synchronised. Builders belong to
// one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-kv-store/block.h"
#include "vesk-kv-store/block_cache.h"

namespace vesk_kv_store {

inline constexpr std::uint8_t kSchemaVersion = 0;
inline constexpr std::uint32_t kMaxBlocks = 10'000'000;

struct BlockMeta {
  std::uint32_t offset = 0;
  SharedBytes first_key;
  std::optional<SharedBytes> last_key;  // absent for a large block
  bool is_large = false;
  CompressionType compression_type = CompressionType::None;
};

class SsTable {
 public:
  // Reads a table over `bytes` (shared, not copied).
  static vesk_common::VeskResult<std::shared_ptr<const SsTable>> import_all_with(SharedBytes bytes,
                                                                                 bool verify_checksums);

  // The value of `key` (a slice of the decoded block, possibly empty), or
  // absent; an error when the block holding it cannot be read.
  vesk_common::VeskResult<std::optional<SharedBytes>> get(ByteView key) const;
  vesk_common::VeskResult<bool> contains_key(ByteView key) const;

  // Block i through the cache.
  vesk_common::VeskResult<std::shared_ptr<const Block>> block(std::size_t i) const;
  // Block i decoded anew.
  vesk_common::VeskResult<std::shared_ptr<const Block>> read_block(std::size_t i) const;
  // The index of the last block whose first key is <= key (0 when none).
  std::size_t find_block(ByteView key) const;

  // A copy sharing the bytes, with a new, empty cache.
  std::shared_ptr<const SsTable> clone() const;

  const SharedBytes& data() const { return data_; }
  const SharedBytes& first_key() const { return first_key_; }
  const SharedBytes& last_key() const { return last_key_; }
  const std::vector<BlockMeta>& meta() const { return meta_; }
  std::size_t meta_offset() const { return meta_offset_; }
  std::size_t block_count() const { return meta_.size(); }
  std::size_t cached_blocks() const { return cache_->cached(); }

  // Used by the builder.
  SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset, bool checksums_verified);

 private:
  // The byte range [start, end) of block i.
  std::pair<std::size_t, std::size_t> block_range(std::size_t i) const;

  SharedBytes data_;
  SharedBytes first_key_;
  SharedBytes last_key_;
  std::vector<BlockMeta> meta_;
  std::size_t meta_offset_ = 0;
  // Tables imported without checksum verification verify each block when it
  // is decoded, so corruption is reported rather than read.
  bool checksums_verified_ = true;
  std::unique_ptr<BlockCache> cache_;
};

class SsTableBuilder {
 public:
  SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none);

  // Keys come in strictly increasing order (not tested). Empty keys are
  // dropped, and so are empty values unless should_encode_none is set.
  void add(SharedBytes key, SharedBytes value);
  // Appends a decoded block whose keys follow everything added so far,
  // reusing its stored bytes where it can.
  void add_new_block(const std::shared_ptr<const Block>& block);
  // Nothing written yet.
  bool is_empty() const { return meta_.empty() && builder_.is_empty(); }
  std::shared_ptr<const SsTable> build() &&;

 private:
  void finish_current_block();
  void add_new_block_inner(const Block& block);

  BlockBuilder builder_;
  Bytes out_;
  std::vector<BlockMeta> meta_;
  SharedBytes first_key_;
  SharedBytes last_key_;
  std::size_t block_size_;
  CompressionType compression_;
  bool should_encode_none_;
};

}  // namespace vesk_kv_store
