/*
 * Writes and parses the table format and answers point lookups on it. The builder gathers pairs in
 * a block builder, appends each finished block to one output buffer and records a meta for it;
 * build then writes the metas behind the blocks and hands that buffer to a table. Import goes the
 * other way: it finds the metas from the last four bytes, checks them and leaves the blocks
 * encoded. A lookup searches the metas and decodes just the chosen block, so it depends on the key
 * order and block bounds that import enforces.
 */
#include "vesk-kv-store/sstable.h"

#include <fmt/format.h>

namespace vesk_kv_store {

using vesk_common::VeskError;
using vesk_common::VeskResult;

namespace {

std::unexpected<VeskError> invalid() { return std::unexpected(VeskError::DecodeError("Invalid bytes")); }

void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16_le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Callers must have checked that pos + 4 is within b. The widening before the shift matters,
// because a high byte shifted by 24 as int might not fit.
std::uint32_t u32_at(ByteView b, std::size_t pos) {
  return static_cast<std::uint32_t>(b[pos]) | static_cast<std::uint32_t>(b[pos + 1]) << 8 |
         static_cast<std::uint32_t>(b[pos + 2]) << 16 | static_cast<std::uint32_t>(b[pos + 3]) << 24;
}

// Little-endian reads over [pos, end); running short is "Invalid bytes".
class ByteCursor {
 public:
  ByteCursor(const SharedBytes& bytes, std::size_t pos, std::size_t end) : bytes_(bytes), pos_(pos), end_(end) {}
  VeskResult<std::uint8_t> get_u8_le() {
    if (end_ - pos_ < 1) return invalid();
    return bytes_[pos_++];
  }
  VeskResult<std::uint16_t> get_u16_le() {
    if (end_ - pos_ < 2) return invalid();
    const auto v = static_cast<std::uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  VeskResult<std::uint32_t> get_u32_le() {
    if (end_ - pos_ < 4) return invalid();
    const auto v = u32_at(bytes_, pos_);
    pos_ += 4;
    return v;
  }
  VeskResult<SharedBytes> take(std::size_t n) {
    if (end_ - pos_ < n) return invalid();
    auto s = bytes_.slice(pos_, n);
    pos_ += n;
    return s;
  }
  std::size_t pos() const { return pos_; }

 private:
  const SharedBytes& bytes_;
  std::size_t pos_;
  std::size_t end_;
};

std::size_t cache_entries(std::size_t blocks) { return blocks == 0 ? 1 : std::min<std::size_t>(blocks, 1024); }

const SharedBytes& meta_last_key(const BlockMeta& m) { return m.last_key ? *m.last_key : m.first_key; }

}  // namespace

SsTable::SsTable(SharedBytes data, std::vector<BlockMeta> meta, std::size_t meta_offset, bool checksums_verified)
    : data_(std::move(data)),
      meta_(std::move(meta)),
      meta_offset_(meta_offset),
      checksums_verified_(checksums_verified),
      cache_(std::make_unique<BlockCache>(cache_entries(meta_.size()))) {
  if (!meta_.empty()) {
    first_key_ = meta_.front().first_key;
    last_key_ = meta_last_key(meta_.back());
  }
}

VeskResult<std::shared_ptr<const SsTable>> SsTable::import_all_with(SharedBytes bytes, bool verify_checksums) {
  const std::size_t len = bytes.size();
  if (len < 9) return std::unexpected(VeskError::DecodeError("Invalid sstable bytes"));
  if (bytes[0] != 'V' || bytes[1] != 'E' || bytes[2] != 'S' || bytes[3] != 'K') {
    return std::unexpected(VeskError::DecodeError("Invalid magic number"));
  }
  if (bytes[4] != kSchemaVersion) {
    return std::unexpected(VeskError::DecodeError(fmt::format(
        "Invalid schema version {}, current support max version is {}", bytes[4], kSchemaVersion)));
  }
  const std::size_t m = u32_at(bytes, len - 4);
  // The meta section cannot start inside the header.
  if (m < 5 || m >= len - 4) return invalid();
  // s spans the meta section from the count up to the trailing offset. An empty table has s = 8, a
  // count and a checksum, and is 17 bytes long.
  const std::size_t s = len - 4 - m;
  if (s < 4) return invalid();
  const std::uint32_t n = u32_at(bytes, m);
  // An entry takes at least 7 bytes: offset 4, key length 2, flags 1. With s = 22 there is room
  // for two, so a count of 3 is refused before anything is reserved for it. Testing s < 8 first
  // keeps s - 8 from wrapping.
  if (n > kMaxBlocks || s < 8 || std::uint64_t{7} * n > s - 8) return invalid();
  const std::size_t entries_end = len - 8;
  const std::uint32_t hash = checksum(bytes.span().subspan(m + 4, entries_end - (m + 4)));

  std::vector<BlockMeta> meta;
  meta.reserve(n);  // at most (s - 8) / 7, checked above
  ByteCursor cur(bytes, m + 4, entries_end);
  for (std::uint32_t i = 0; i < n; ++i) {
    BlockMeta bm;
    QIV_TRY(bm.offset, cur.get_u32_le());
    QIV_TRY(auto first_len, cur.get_u16_le());
    QIV_TRY(bm.first_key, cur.take(first_len));
    QIV_TRY(auto flags, cur.get_u8_le());
    bm.is_large = (flags & 0x80) != 0;
    QIV_TRY(bm.compression_type, compression_from_u8(flags & 0x7f));
    if (!bm.is_large) {
      QIV_TRY(auto last_len, cur.get_u16_le());
      QIV_TRY(bm.last_key, cur.take(last_len));
    }
    meta.push_back(std::move(bm));
  }
  // The checksum follows the last entry directly; nothing may hide between.
  if (cur.pos() != entries_end) return invalid();
  if (u32_at(bytes, entries_end) != hash) return std::unexpected(VeskError::DecodeChecksumMismatchError());

  for (std::size_t i = 0; i < meta.size(); ++i) {
    const std::size_t start = meta[i].offset;
    const std::size_t end = i + 1 < meta.size() ? meta[i + 1].offset : m;
    // A block needs room for its trailing checksum, and read_block subtracts those 4 bytes without
    // testing again. Offsets 5 and 105 with m = 180 give the ranges 5 to 105 and 105 to 180.
    if (start < 5 || end <= start || end - start < 4 || end > m) return invalid();
    // Keys must increase across the metas as the writer lays them out, or
    // lookups would pick the wrong block.
    const auto& first = meta[i].first_key;
    // Within a block equal first and last keys are fine, as it may hold one entry. Between
    // neighbours equality is refused, because a key must belong to a single block.
    if (first.empty() || compare_bytes(first, meta_last_key(meta[i])) > 0) return invalid();
    if (i > 0 && compare_bytes(meta_last_key(meta[i - 1]), first) >= 0) return invalid();
  }
  if (verify_checksums) {
    for (std::size_t i = 0; i < meta.size(); ++i) {
      const std::size_t start = meta[i].offset;
      const std::size_t end = i + 1 < meta.size() ? meta[i + 1].offset : m;
      if (end > len) return invalid();
      if (u32_at(bytes, end - 4) != checksum(bytes.span().subspan(start, end - 4 - start))) {
        return std::unexpected(VeskError::DecodeChecksumMismatchError());
      }
    }
  }
  // The flag travels with the table: when blocks were not checked here, read_block checks each one
  // as it decodes it.
  return std::make_shared<const SsTable>(std::move(bytes), std::move(meta), m, verify_checksums);
}

std::pair<std::size_t, std::size_t> SsTable::block_range(std::size_t i) const {
  const std::size_t start = meta_[i].offset;
  const std::size_t end = i + 1 < meta_.size() ? meta_[i + 1].offset : meta_offset_;
  return {start, end};
}

VeskResult<std::shared_ptr<const Block>> SsTable::read_block(std::size_t i) const {
  const auto [start, end] = block_range(i);
  const SharedBytes stored = data_.slice(start, end - start);
  if (!checksums_verified_) {
    const ByteView b = stored.span();
    if (u32_at(b, b.size() - 4) != checksum(b.first(b.size() - 4))) {
      return std::unexpected(VeskError::DecodeChecksumMismatchError());
    }
  }
  const auto& m = meta_[i];
  QIV_TRY(auto block, Block::try_decode(stored, m.is_large, m.first_key, m.compression_type));
  // The meta's last key is what lookups and range ends trust.
  if (!m.is_large && !(block.last_key() == *m.last_key)) return invalid();
  return std::make_shared<const Block>(std::move(block));
}

VeskResult<std::shared_ptr<const Block>> SsTable::block(std::size_t i) const {
  return cache_->get_or_load(i, [this, i] { return read_block(i); });
}

std::size_t SsTable::find_block(ByteView key) const {
  // The first meta whose first key is > key, then one back.
  std::size_t lo = 0;
  // With first keys c, g and m, key h moves lo to 2 and returns 1. Key a leaves lo at 0 and
  // returns 0, so the result alone does not prove that the block can hold the key.
  std::size_t hi = meta_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_bytes(meta_[mid].first_key, key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

VeskResult<std::optional<SharedBytes>> SsTable::get(ByteView key) const {
  // Settles the empty table and keys outside it without decoding a block, including the keys for
  // which find_block falls back to 0.
  if (meta_.empty() || compare_bytes(key, first_key_) < 0 || compare_bytes(key, last_key_) > 0) {
    return std::optional<SharedBytes>();
  }
  QIV_TRY(auto b, block(find_block(key)));
  auto it = BlockIter::new_seek_to_key(b, key);
  if (it.front_valid() && compare_bytes(it.front_key(), key) == 0) return it.peek_next_curr_value();
  return std::optional<SharedBytes>();
}

VeskResult<bool> SsTable::contains_key(ByteView key) const {
  QIV_TRY(auto v, get(key));
  return v.has_value();
}

// Passing the flag on keeps a copy of an unchecked table checking its blocks.
std::shared_ptr<const SsTable> SsTable::clone() const {
  return std::make_shared<const SsTable>(data_, meta_, meta_offset_, checksums_verified_);
}

SsTableBuilder::SsTableBuilder(std::size_t block_size, CompressionType compression, bool should_encode_none)
    : builder_(block_size), block_size_(block_size), compression_(compression), should_encode_none_(should_encode_none) {
  // The header puts the first block at offset 5, the smallest offset import accepts.
  out_ = {'V', 'E', 'S', 'K', kSchemaVersion};
}

void SsTableBuilder::add(SharedBytes key, SharedBytes value) {
  if (key.empty()) return;
  if (value.empty() && !should_encode_none_) return;
  if (first_key_.empty()) first_key_ = key;
  if (builder_.add(key, value)) {
    last_key_ = std::move(key);
    return;
  }
  // A refused pair closes the block and opens the next one. last_key_ still names the previous
  // pair here, and the meta written for the closed block takes it, so the key fields may change
  // only afterwards.
  finish_current_block();
  builder_.add(key, value);
  first_key_ = key;
  last_key_ = std::move(key);
}

void SsTableBuilder::add_new_block(const std::shared_ptr<const Block>& block) {
  // Allows 8 bytes per entry beyond the data. With 1000 bytes pending and a 4096-byte block size,
  // 2000 data bytes in 50 entries make 3400 and are merged; in 300 entries they make 5400, too
  // much to merge for size alone.
  const std::size_t incoming = block->data_len() + 8 * block->len();
  const bool small = builder_.estimated_size() + incoming < block_size_;
  if (small || (!should_encode_none_ && block->has_empty_value())) {
    // Small blocks merge into their neighbour; deletion markers are dropped.
    for (std::size_t i = 0; i < block->len(); ++i) add(block->key_at(i), block->value_at(i));
    return;
  }
  // Pending entries have smaller keys, so their block has to be written before this one and before
  // the key fields are overwritten.
  finish_current_block();
  first_key_ = block->first_key();
  last_key_ = block->last_key();
  add_new_block_inner(*block);
}

void SsTableBuilder::finish_current_block() {
  // Writing an empty block would record an empty first key, which import refuses.
  if (builder_.is_empty()) return;
  Block b = std::exchange(builder_, BlockBuilder(block_size_)).build();
  add_new_block_inner(b);
}

void SsTableBuilder::add_new_block_inner(const Block& block) {
  BlockMeta m;
  // Read before encode appends to out_. The compression recorded is the one encode returns for
  // this block.
  m.offset = static_cast<std::uint32_t>(out_.size());
  m.compression_type = block.encode(out_, compression_);
  m.first_key = first_key_;
  m.is_large = block.is_large();
  if (!m.is_large) m.last_key = last_key_;
  meta_.push_back(std::move(m));
  first_key_ = SharedBytes();
  last_key_ = SharedBytes();
}

std::shared_ptr<const SsTable> SsTableBuilder::build() && {
  // The last block must be in out_ before its size is taken as the meta offset.
  finish_current_block();
  const std::size_t m = out_.size();
  put_u32_le(out_, static_cast<std::uint32_t>(meta_.size()));
  for (const auto& bm : meta_) {
    put_u32_le(out_, bm.offset);
    put_u16_le(out_, static_cast<std::uint16_t>(bm.first_key.size()));
    out_.insert(out_.end(), bm.first_key.begin(), bm.first_key.end());
    out_.push_back(static_cast<std::uint8_t>((bm.is_large ? 0x80 : 0) | static_cast<std::uint8_t>(bm.compression_type)));
    if (!bm.is_large) {
      put_u16_le(out_, static_cast<std::uint16_t>(bm.last_key->size()));
      out_.insert(out_.end(), bm.last_key->begin(), bm.last_key->end());
    }
  }
  // Covers the entries after the count, the same range import hashes.
  put_u32_le(out_, checksum(ByteView(out_).subspan(m + 4)));
  put_u32_le(out_, static_cast<std::uint32_t>(m));
  return std::make_shared<const SsTable>(SharedBytes(std::move(out_)), std::move(meta_), m, true);
}

}  // namespace vesk_kv_store
