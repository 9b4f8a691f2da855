// One block of a sorted table: a normal block of entries whose keys share a
// prefix with the block's first key, or a large block of one oversized
// value. Also the builder that fills a block up to its size target and the
// two-ended cursor over a block's entries.
//
// Keys and values are shared byte buffers: values are slices of the block's
// data, keys after the first are rebuilt from a prefix of the first key and
// a stored suffix. A Block is immutable and may be shared between threads;
// builders and cursors belong to one caller.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/shared_bytes.h"
#include "vesk-common/error.h"
#include "vesk-kv-store/compression.h"

namespace vesk_kv_store {

using support::SharedBytes;

// Unsigned bytewise order, a proper prefix first.
std::strong_ordering compare_bytes(ByteView a, ByteView b);
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return compare_bytes(a, b) < 0; }
  bool operator()(const SharedBytes& a, const SharedBytes& b) const { return compare_bytes(a, b) < 0; }
  bool operator()(const SharedBytes& a, ByteView b) const { return compare_bytes(a, b) < 0; }
  bool operator()(ByteView a, const SharedBytes& b) const { return compare_bytes(a, b) < 0; }
};

// A normal block's data area and entry count stay below these.
inline constexpr std::size_t kMaxBlockData = 65535;
inline constexpr std::size_t kMaxBlockEntries = 65535;
// The most a large block's LZ4 body may decode to: a few kilobytes of frame
// can stand for any length of output, and a block above the cache's weight
// bound would be decoded anew at every read. The writer stores larger
// values plain, which the reader takes as a slice of the table.
inline constexpr std::size_t kMaxLz4LargeValue = std::size_t{4} << 20;

class Block {
 public:
  // The bytes a block was read from (stored body and checksum) and the
  // compression they were stored with.
  struct Stored {
    SharedBytes bytes;
    CompressionType type;
  };

  static Block normal(std::vector<std::uint16_t> offsets, SharedBytes data, SharedBytes first_key);
  static Block large(SharedBytes value, SharedBytes key);

  // Decodes a block's stored range (body and checksum; the checksum is not
  // tested here). Every structural rule is checked, so that the cursors and
  // lookups over a decoded block never leave its data.
  static vesk_common::VeskResult<Block> try_decode(SharedBytes stored, bool is_large, SharedBytes first_key,
                                                   CompressionType type);

  // Appends the stored body and its checksum; returns the compression used
  // (none where LZ4 would not shrink the body, or for a large value above
  // kMaxLz4LargeValue).
  CompressionType encode(Bytes& out, CompressionType type) const;

  bool is_large() const { return large_; }
  const SharedBytes& first_key() const { return first_key_; }
  SharedBytes last_key() const { return key_at(len() - 1); }
  std::size_t len() const { return large_ ? 1 : offsets_.size(); }
  // The data area's length (the value's for a large block): the cache weight.
  std::size_t data_len() const { return data_.size(); }
  const std::optional<Stored>& stored() const { return stored_; }

  SharedBytes key_at(std::size_t i) const;
  SharedBytes value_at(std::size_t i) const;
  std::strong_ordering compare_key(std::size_t i, ByteView key) const;
  bool has_empty_value() const;

 private:
  Block() = default;
  struct Entry {
    std::size_t prefix;
    std::size_t suffix_start;
    std::size_t suffix_len;
    std::size_t value_start;
    std::size_t value_end;
  };
  Entry entry(std::size_t i) const;

  bool large_ = false;
  std::vector<std::uint16_t> offsets_;
  SharedBytes data_;  // the data area, or the large value
  SharedBytes first_key_;
  std::optional<Stored> stored_;
};

class BlockBuilder {
 public:
  explicit BlockBuilder(std::size_t target) : target_(target) {}

  // Whether the entry was taken. The first entry always is; an empty key
  // never is.
  bool add(ByteView key, ByteView value);
  bool is_empty() const { return !large_ && offsets_.empty(); }
  std::size_t entries() const { return large_ ? 1 : offsets_.size(); }
  // Bytes the block would take: data, offsets and count.
  std::size_t estimated_size() const { return large_ ? data_.size() : data_.size() + 2 * offsets_.size() + 6; }
  std::size_t target() const { return target_; }
  Block build() &&;

 private:
  std::size_t target_;
  Bytes data_;
  std::vector<std::uint16_t> offsets_;
  Bytes first_key_;
  bool large_ = false;
};

// Two cursors over one block: the front moves up from the first entry, the
// back down from the last; each is valid while it has a key and the front
// index is not past the back index.
class BlockIter {
 public:
  static BlockIter new_iter(std::shared_ptr<const Block> block);
  // Front at the first entry >= key, back at the last entry.
  static BlockIter new_seek_to_key(std::shared_ptr<const Block> block, ByteView key);
  // Front at the first entry, back at the last entry <= key.
  static BlockIter new_back_to_key(std::shared_ptr<const Block> block, ByteView key);

  void seek_to_idx(std::int64_t i);
  void back_to_idx(std::int64_t i);
  void seek_to_key(ByteView key);
  void back_to_key(ByteView key);

  bool front_valid() const { return !front_key_.empty() && front_idx_ <= back_idx_; }
  bool back_valid() const { return !back_key_.empty() && front_idx_ <= back_idx_; }
  const SharedBytes& front_key() const { return front_key_; }
  const SharedBytes& back_key() const { return back_key_; }
  std::optional<SharedBytes> peek_next_curr_value() const;
  std::optional<SharedBytes> peek_back_curr_value() const;
  // Moves the front one entry on / the back one entry back.
  void next();
  void next_back();
  // Empties both cursors.
  void clear();

  const std::shared_ptr<const Block>& block() const { return block_; }

 private:
  explicit BlockIter(std::shared_ptr<const Block> block) : block_(std::move(block)) {}
  std::shared_ptr<const Block> block_;
  SharedBytes front_key_;
  std::int64_t front_idx_ = 0;
  SharedBytes back_key_;
  std::int64_t back_idx_ = -1;
};

}  // namespace vesk_kv_store
