// Hash sequences: blobs whose content is nothing but 32-byte hashes of other
// blobs (their children). `HashSeq` holds a whole sequence in a shared
// buffer; `LazyHashSeq` reads a sequence blob from the store one 1024-byte
// window (32 entries) at a time, so a sequence of any length is served
// without loading it whole.
//
// HashSeq is immutable and shareable across threads; a LazyHashSeq belongs
// to one task and is used by one call at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/hash.h"

namespace varrow_blobs {

class HashSeqIter {
 public:
  explicit HashSeqIter(support::SharedBytes rest) : rest_(std::move(rest)) {}
  std::optional<Hash> next();
  // Skips n entries, then yields the next one.
  std::optional<Hash> nth(std::size_t n);

 private:
  support::SharedBytes rest_;
};

class HashSeq {
 public:
  HashSeq() = default;
  // Takes the buffer over when its length is a multiple of 32; otherwise
  // fails with "invalid hash sequence".
  static support::Result<HashSeq> try_from(support::SharedBytes bytes);
  static HashSeq from_iter(std::span<const Hash> hashes);

  std::size_t size() const { return bytes_.size() / Hash::kSize; }
  bool is_empty() const { return bytes_.empty(); }
  std::optional<Hash> get(std::size_t index) const;
  const support::SharedBytes& bytes() const { return bytes_; }
  HashSeqIter iter() const { return HashSeqIter(bytes_); }

  bool operator==(const HashSeq& o) const { return bytes_ == o.bytes_; }

 private:
  explicit HashSeq(support::SharedBytes bytes) : bytes_(std::move(bytes)) {}
  support::SharedBytes bytes_;
};

enum class LazyHashSeqError {
  Request = 1,     // transparent: shows the store's error
  InvalidHashSeq,  // "invalid hash sequence"
};
const std::error_category& lazy_hash_seq_category();
inline std::error_code make_error_code(LazyHashSeqError e) { return {static_cast<int>(e), lazy_hash_seq_category()}; }

// What LazyHashSeq needs of the store: the bytes of a blob in [start, end)
// (only those below the blob's size), with the size when the store reports
// one. A failure is the store client's request error.
class HashSeqSource {
 public:
  struct Ranges {
    std::optional<std::uint64_t> size;
    support::SharedBytes data;
  };
  virtual ~HashSeqSource() = default;
  virtual boost::asio::awaitable<support::Result<Ranges>> export_ranges(const Hash& hash, std::uint64_t start,
                                                                        std::uint64_t end) = 0;
};

class LazyHashSeq {
 public:
  LazyHashSeq(HashSeqSource& store, const Hash& hash) : store_(store), hash_(hash) {}

  // Entry `index`, or none past the end of the sequence. Fails with
  // LazyHashSeqError::Request (the store failed) or InvalidHashSeq (the
  // blob's size or the data read is not a multiple of 32); after a failure
  // the window is empty and the next call reads again.
  boost::asio::awaitable<support::Result<std::optional<Hash>>> get(std::uint64_t index);

  std::uint64_t window_start() const { return start_; }

 private:
  std::optional<Hash> lookup(std::uint64_t index) const;

  HashSeqSource& store_;
  Hash hash_;
  support::SharedBytes window_;
  std::uint64_t start_ = 0;
};

}  // namespace varrow_blobs

template <>
struct std::is_error_code_enum<varrow_blobs::LazyHashSeqError> : std::true_type {};
