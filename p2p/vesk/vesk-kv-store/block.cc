/*
 * Builds, encodes, decodes and walks the blocks of a sorted table. A builder collects ascending
 * entries until one no longer fits and then gives up its buffers to a block, which encode writes
 * as body plus checksum. Decoding reverses this and checks every offset, length and key order
 * once, so that the accessors, the binary searches and the cursors can index the data without
 * checks of their own. Keys after the first are stored relative to the first key, so reading one
 * always needs both. An empty key is never stored, which lets the cursors use it to mean that they
 * have no entry.
 */
#include "vesk-kv-store/block.h"

#include <algorithm>
#include <cstring>

namespace vesk_kv_store {

using vesk_common::VeskError;
using vesk_common::VeskResult;

namespace {

// A normal block's plain body: data area below 65,536 bytes, up to 65,535
// offsets and the count.
constexpr std::size_t kMaxNormalBody = kMaxBlockData + 2 * kMaxBlockEntries + 2;

std::uint16_t get_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_u16_le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::unexpected<VeskError> invalid() { return std::unexpected(VeskError::DecodeError("Invalid bytes")); }

}  // namespace

// memcmp is skipped when either side is empty, since an empty view may have a null pointer. If the
// common part is equal the length decides: "ab" sorts before "abc".
std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? std::strong_ordering::less
                                                                          : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

Block Block::normal(std::vector<std::uint16_t> offsets, SharedBytes data, SharedBytes first_key) {
  Block b;
  b.offsets_ = std::move(offsets);
  b.data_ = std::move(data);
  b.first_key_ = std::move(first_key);
  return b;
}

Block Block::large(SharedBytes value, SharedBytes key) {
  Block b;
  b.large_ = true;
  b.data_ = std::move(value);
  b.first_key_ = std::move(key);
  return b;
}

// An entry after the first is one byte of prefix length, two bytes of suffix length, the suffix
// and then the value, up to the next offset or the end of the data. At offset 20 with suffix
// length 5, the suffix takes bytes 23 to 27 and the value starts at 28. Entry 0 has no header: its
// key is the block's first key and its value starts at byte 0.
Block::Entry Block::entry(std::size_t i) const {
  const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : data_.size();
  if (i == 0) return {0, 0, 0, 0, end};
  const std::size_t s = offsets_[i];
  const std::uint8_t* d = data_.data();
  const std::size_t r = get_u16_le(d + s + 1);
  return {d[s], s + 3, r, s + 3 + r, end};
}

SharedBytes Block::key_at(std::size_t i) const {
  if (large_ || i == 0) return first_key_;
  const Entry e = entry(i);
  return SharedBytes::joined(first_key_.span().first(e.prefix),
                             data_.span().subspan(e.suffix_start, e.suffix_len));
}

SharedBytes Block::value_at(std::size_t i) const {
  if (large_) return data_;
  const Entry e = entry(i);
  return data_.slice(e.value_start, e.value_end - e.value_start);
}

// Compares piece by piece, so a binary search does not have to build a joined key at each probe.
std::strong_ordering Block::compare_key(std::size_t i, ByteView key) const {
  if (large_ || i == 0) return compare_bytes(first_key_, key);
  const Entry e = entry(i);
  // The key is the first key's prefix followed by the suffix.
  const ByteView prefix = first_key_.span().first(e.prefix);
  const std::size_t head = std::min(prefix.size(), key.size());
  if (auto c = compare_bytes(prefix.first(head), key.first(head)); c != 0) return c;
  // With prefix "key" and probe "ke" the common part is equal, but the stored key is longer and so
  // greater.
  if (head < prefix.size()) return std::strong_ordering::greater;  // key is shorter than the prefix
  return compare_bytes(data_.span().subspan(e.suffix_start, e.suffix_len), key.subspan(head));
}

bool Block::has_empty_value() const {
  for (std::size_t i = 0; i < len(); ++i) {
    if (value_at(i).empty()) return true;
  }
  return false;
}

// The last 4 bytes are the checksum, so anything shorter is refused. An empty first key is refused
// as well, because a cursor placed on it would look exhausted.
VeskResult<Block> Block::try_decode(SharedBytes stored, bool is_large, SharedBytes first_key, CompressionType type) {
  if (first_key.empty() || stored.size() < 4) return invalid();
  const SharedBytes stored_body = stored.slice(0, stored.size() - 4);
  SharedBytes body;
  if (type == CompressionType::None) {
    body = stored_body;
  } else {
    Bytes plain;
    // The limit passed here bounds the plain size by what a block of this kind may hold.
    auto d = decompress(plain, stored_body, type, is_large ? kMaxLz4LargeValue : kMaxNormalBody);
    if (!d) return std::unexpected(std::move(d).error());
    body = SharedBytes(std::move(plain));
  }

  Block b;
  b.first_key_ = std::move(first_key);
  // Keeping the stored bytes lets encode write the block out again without compressing it.
  b.stored_ = Stored{std::move(stored), type};
  if (is_large) {
    b.large_ = true;
    b.data_ = std::move(body);
    return b;
  }

  if (body.size() < 2) return invalid();
  // The body is read from its end: the last two bytes are the entry count, and the offsets stand
  // before them. A body of 30 bytes with 3 entries leaves 30 - 6 - 2 = 22 bytes of data.
  const std::size_t count = get_u16_le(body.data() + body.size() - 2);
  if (count < 1 || body.size() < 2 * count + 2) return invalid();
  const std::size_t data_len = body.size() - 2 * count - 2;
  if (data_len > kMaxBlockData) return invalid();
  b.offsets_.resize(count);
  for (std::size_t i = 0; i < count; ++i) b.offsets_[i] = get_u16_le(body.data() + data_len + 2 * i);
  b.data_ = body.slice(0, data_len);

  // Every entry must lie inside the data area with its header, prefix and
  // suffix, and the keys must strictly increase.
  const auto& off = b.offsets_;
  if (off[0] != 0) return invalid();
  // Entry 0 has no header to check, but its value ends at the second offset, which must therefore
  // lie within the data.
  if (count > 1 && data_len < off[1]) return invalid();
  const std::uint8_t* d = b.data_.data();
  Bytes prev(b.first_key_.begin(), b.first_key_.end());
  Bytes key;
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t s = off[i];
    const std::size_t e = i + 1 < count ? off[i + 1] : data_len;
    // These tests come before the header is read: offsets must not go backwards, and each entry
    // needs room for its 3 header bytes.
    if (s < off[i - 1] || s > e || e > data_len || e < s + 3) return invalid();
    const std::size_t p = d[s];
    const std::size_t r = get_u16_le(d + s + 1);
    // The prefix is cut from the first key and cannot be longer than it; the suffix has to end
    // within its own entry.
    if (p > b.first_key_.size() || e < s + 3 + r) return invalid();
    key.assign(b.first_key_.begin(), b.first_key_.begin() + static_cast<std::ptrdiff_t>(p));
    key.insert(key.end(), d + s + 3, d + s + 3 + r);
    // The binary searches rely on strictly rising keys, so a duplicate is refused like a key out
    // of order.
    if (key.empty() || compare_bytes(key, prev) <= 0) return invalid();
    prev.swap(key);
  }
  return b;
}

CompressionType Block::encode(Bytes& out, CompressionType type) const {
  // An unchanged block asked for in its own compression is copied as it was read, checksum
  // included. Any other request encodes it anew from the plain data.
  if (stored_ && stored_->type == type) {
    out.insert(out.end(), stored_->bytes.begin(), stored_->bytes.end());
    return type;
  }
  Bytes plain;
  if (large_) {
    plain.assign(data_.begin(), data_.end());
  } else {
    plain.reserve(data_.size() + 2 * offsets_.size() + 2);
    plain.assign(data_.begin(), data_.end());
    for (auto o : offsets_) put_u16_le(plain, o);
    put_u16_le(plain, static_cast<std::uint16_t>(offsets_.size()));
  }
  // What the reader would refuse to decompress is written plain.
  if (large_ && plain.size() > kMaxLz4LargeValue) type = CompressionType::None;
  const std::size_t start = out.size();
  compress(out, plain, type);
  CompressionType used = type;
  // LZ4 only where it does not make the block larger.
  if (type == CompressionType::LZ4 && out.size() - start > plain.size()) {
    out.resize(start);
    out.insert(out.end(), plain.begin(), plain.end());
    used = CompressionType::None;
  }
  // The sum covers the body as stored, after any compression, and leaves out whatever out held
  // before. It is appended low byte first.
  const std::uint32_t sum = checksum(ByteView(out).subspan(start));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  return used;
}

// Keys are expected in strictly ascending order. That is not tested here, but try_decode refuses a
// block that breaks it. A false return leaves the builder unchanged.
bool BlockBuilder::add(ByteView key, ByteView value) {
  if (key.empty()) return false;
  if (is_empty()) {
    // A first value above the target makes the block large. Such a block takes no second entry, as
    // its data alone already fails one of the size tests below.
    if (value.size() > target_ || value.size() > kMaxBlockData) {
      large_ = true;
      data_.assign(value.begin(), value.end());
    } else {
      offsets_.push_back(0);
      data_.assign(value.begin(), value.end());
    }
    first_key_.assign(key.begin(), key.end());
    return true;
  }
  if (entries() > kMaxBlockEntries - 1) return false;

  // The shared prefix with the first key, at most 255 bytes; a key that
  // agrees with the first key over the whole shorter length (within those
  // 255 bytes) is stored whole.
  std::size_t prefix = 0;
  const std::size_t shorter = std::min(key.size(), first_key_.size());
  for (std::size_t i = 0; i < shorter; ++i) {
    if (key[i] != first_key_[i] || i == 255) {
      prefix = i;
      break;
    }
  }
  // With first key "key00000010", the key "key00000012" shares 10 bytes and stores a suffix of 1.
  const std::size_t r = key.size() - prefix;
  if (data_.size() + 3 + r + value.size() >= kMaxBlockData + 1) return false;
  const std::size_t estimate =
      data_.size() + (large_ ? 0 : 2 * offsets_.size() + 6) + r + value.size() + 3;
  if (estimate > target_) return false;

  offsets_.push_back(static_cast<std::uint16_t>(data_.size()));
  data_.push_back(static_cast<std::uint8_t>(prefix));
  put_u16_le(data_, static_cast<std::uint16_t>(r));
  data_.insert(data_.end(), key.begin() + static_cast<std::ptrdiff_t>(prefix), key.end());
  data_.insert(data_.end(), value.begin(), value.end());
  return true;
}

// Moves the buffers out, so the builder is used up by this call.
Block BlockBuilder::build() && {
  if (large_) return Block::large(SharedBytes(std::move(data_)), SharedBytes(std::move(first_key_)));
  return Block::normal(std::move(offsets_), SharedBytes(std::move(data_)), SharedBytes(std::move(first_key_)));
}

BlockIter BlockIter::new_iter(std::shared_ptr<const Block> block) {
  BlockIter it(std::move(block));
  it.back_to_idx(static_cast<std::int64_t>(it.block_->len()) - 1);
  it.seek_to_idx(0);
  return it;
}

BlockIter BlockIter::new_seek_to_key(std::shared_ptr<const Block> block, ByteView key) {
  BlockIter it(std::move(block));
  it.back_to_idx(static_cast<std::int64_t>(it.block_->len()) - 1);
  it.seek_to_key(key);
  return it;
}

BlockIter BlockIter::new_back_to_key(std::shared_ptr<const Block> block, ByteView key) {
  BlockIter it(std::move(block));
  it.back_to_idx(static_cast<std::int64_t>(it.block_->len()) - 1);
  // The front has to be placed first, because back_to_key starts its search at the front index.
  it.seek_to_idx(0);
  it.back_to_key(key);
  return it;
}

// An index outside the block is kept but leaves the key empty, which makes the front invalid.
void BlockIter::seek_to_idx(std::int64_t i) {
  front_idx_ = i;
  if (i >= 0 && static_cast<std::size_t>(i) < block_->len()) {
    front_key_ = block_->key_at(static_cast<std::size_t>(i));
  } else {
    front_key_ = SharedBytes();
  }
}

void BlockIter::back_to_idx(std::int64_t i) {
  back_idx_ = i < 0 ? -1 : i;
  if (i >= 0 && static_cast<std::size_t>(i) < block_->len()) {
    back_key_ = block_->key_at(static_cast<std::size_t>(i));
  } else {
    back_key_ = SharedBytes();
  }
}

void BlockIter::seek_to_key(ByteView key) {
  if (block_->is_large()) {
    // A large block has the single entry 0, so index 1 stands for past the end.
    seek_to_idx(compare_bytes(key, block_->first_key()) <= 0 ? 0 : 1);
    return;
  }
  // The first entry whose key is >= key.
  std::size_t lo = 0;
  // If every key is smaller than the one sought, lo ends at len() and the front becomes invalid.
  std::size_t hi = block_->len();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto c = block_->compare_key(mid, key);
    if (c == 0) {
      lo = mid;
      break;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  seek_to_idx(static_cast<std::int64_t>(lo));
}

void BlockIter::back_to_key(ByteView key) {
  if (block_->is_large()) {
    back_to_idx(compare_bytes(key, block_->first_key()) >= 0 ? 0 : -1);
    return;
  }
  // The last entry at or after the front whose key is <= key.
  std::size_t lo = static_cast<std::size_t>(std::max<std::int64_t>(front_idx_, 0));
  std::size_t hi = block_->len();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (block_->compare_key(mid, key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  back_to_idx(static_cast<std::int64_t>(lo) - 1);
}

std::optional<SharedBytes> BlockIter::peek_next_curr_value() const {
  if (!front_valid()) return std::nullopt;
  return block_->value_at(static_cast<std::size_t>(front_idx_));
}

std::optional<SharedBytes> BlockIter::peek_back_curr_value() const {
  if (!back_valid()) return std::nullopt;
  return block_->value_at(static_cast<std::size_t>(back_idx_));
}

// Once the indices cross, the other cursor is invalid too, even though it still holds its key.
// Calls to next and next_back can thus be mixed and yield each entry once.
void BlockIter::next() {
  if (!front_valid()) return;
  ++front_idx_;
  if (front_idx_ > back_idx_) {
    front_key_ = SharedBytes();
  } else {
    seek_to_idx(front_idx_);
  }
}

void BlockIter::next_back() {
  if (!back_valid()) return;
  --back_idx_;
  if (back_idx_ < 0 || back_idx_ < front_idx_) {
    back_key_ = SharedBytes();
  } else {
    back_to_idx(back_idx_);
  }
}

// Dropping the keys is enough to make both cursors invalid; the indices keep their values.
void BlockIter::clear() {
  front_key_ = SharedBytes();
  back_key_ = SharedBytes();
}

}  // namespace vesk_kv_store
