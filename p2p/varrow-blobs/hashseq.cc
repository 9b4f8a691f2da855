/*
 * Reads sequences of 32-byte hashes stored back to back, either held whole in memory or fetched
 * from a store in windows. The in-memory sequence checks its length once when built from bytes,
 * and its iterator walks by slicing off the front. The lazy one keeps a window of up to 32 entries
 * and reads another when an index falls outside it.
 */
#include "varrow-blobs/hashseq.h"

#include <algorithm>
#include <limits>

namespace varrow_blobs {

namespace {

class LazyHashSeqCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lazy hash seq"; }
  std::string message(int code) const override {
    switch (static_cast<LazyHashSeqError>(code)) {
      case LazyHashSeqError::Request: return "LazyHashSeqError::Request";
      case LazyHashSeqError::InvalidHashSeq: return "invalid hash sequence";
    }
    return "lazy hash seq error";
  }
};

// Does no bounds check; the caller must know that the entry lies fully inside the bytes.
Hash hash_at(const support::SharedBytes& bytes, std::size_t index) {
  Hash::Bytes b;
  std::copy_n(bytes.data() + index * Hash::kSize, Hash::kSize, b.begin());
  return Hash(b);
}

}  // namespace

const std::error_category& lazy_hash_seq_category() {
  static const LazyHashSeqCategory category;
  return category;
}

std::optional<Hash> HashSeqIter::next() {
  if (rest_.size() < Hash::kSize) return std::nullopt;
  Hash h = hash_at(rest_, 0);
  rest_ = rest_.slice(Hash::kSize, rest_.size());
  return h;
}

// Consumes the n skipped entries and the one returned, so nth(0) equals next(). Running past the
// end leaves the iterator exhausted.
std::optional<Hash> HashSeqIter::nth(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next()) return std::nullopt;
  }
  return next();
}

support::Result<HashSeq> HashSeq::try_from(support::SharedBytes bytes) {
  if (bytes.size() % Hash::kSize != 0) return support::fail("invalid hash sequence");
  return HashSeq(std::move(bytes));
}

HashSeq HashSeq::from_iter(std::span<const Hash> hashes) {
  std::vector<std::uint8_t> out;
  out.reserve(hashes.size() * Hash::kSize);
  for (const Hash& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return HashSeq(support::SharedBytes(std::move(out)));
}

std::optional<Hash> HashSeq::get(std::size_t index) const {
  if (index >= size()) return std::nullopt;
  return hash_at(bytes_, index);
}

std::optional<Hash> LazyHashSeq::lookup(std::uint64_t index) const {
  const std::uint64_t n = window_.size() / Hash::kSize;
  // Testing index < start_ first keeps the subtraction from wrapping. With start_ 32 and 1024
  // bytes held, indexes 32 to 63 hit.
  if (index < start_ || index - start_ >= n) return std::nullopt;
  return hash_at(window_, static_cast<std::size_t>(index - start_));
}

boost::asio::awaitable<support::Result<std::optional<Hash>>> LazyHashSeq::get(std::uint64_t index) {
  if (auto h = lookup(index)) co_return h;
  // Rounds down to a multiple of 32, so index 70 loads entries 64 to 95, bytes 2048 to 3072.
  // start_ and window_ change before the await and are used after it, so calls on one object must
  // not overlap.
  start_ = index & ~std::uint64_t{31};
  // Dropped before the read, so that a failure cannot leave old hashes under the new start_.
  window_ = support::SharedBytes();
  // 32 * start must fit in 64 bits; no blob has entries that far.
  if (start_ >= (std::uint64_t{1} << 59)) co_return std::optional<Hash>{};
  const std::uint64_t from = start_ * Hash::kSize;
  // The last start allowed, 2^59 - 32, gives from = 2^64 - 1024, where adding 1024 would wrap to
  // 0.
  const std::uint64_t to = from > std::numeric_limits<std::uint64_t>::max() - 1024
                               ? std::numeric_limits<std::uint64_t>::max()
                               : from + 1024;
  auto read = co_await store_.export_ranges(hash_, from, to);
  if (!read) {
    co_return std::unexpected(support::Error::transparent(make_error_code(LazyHashSeqError::Request),
                                                          std::move(read).error()));
  }
  if (read->size && *read->size % Hash::kSize != 0) co_return support::fail(LazyHashSeqError::InvalidHashSeq);
  if (read->data.size() % Hash::kSize != 0) co_return support::fail(LazyHashSeqError::InvalidHashSeq);
  window_ = std::move(read->data);
  // An index past the end finds no entry in the window and yields an empty optional, not an error.
  co_return lookup(index);
}

}  // namespace varrow_blobs
