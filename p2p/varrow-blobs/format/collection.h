// Collections: an ordered list of (name, hash) pairs stored as a hash
// sequence whose entry 0 is a small metadata blob holding the names
// (`CollectionMeta`: the 13-byte header "CollectionV0.", then the names) and
// whose entries 1..n are the named blobs. Value types; loading suspends on
// the store and holds no lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/protocol/wire_error.h"

namespace varrow_blobs::format::collection {

inline constexpr std::array<std::uint8_t, 13> kHeader = {'C', 'o', 'l', 'l', 'e', 'c', 't',
                                                         'i', 'o', 'n', 'V', '0', '.'};

struct CollectionMeta {
  std::array<std::uint8_t, 13> header = kHeader;
  std::vector<std::string> names;

  std::vector<std::uint8_t> encode() const;
  // Reads from the start of `bytes`; what follows the names is ignored and
  // the header is not compared. Fails on truncation or a name that is not
  // UTF-8.
  static support::Result<CollectionMeta> decode(std::span<const std::uint8_t> bytes);
};

// Whole blobs from a store, for loading.
class SimpleStore {
 public:
  virtual ~SimpleStore() = default;
  virtual boost::asio::awaitable<support::Result<support::SharedBytes>> load(const Hash& hash) = 0;
};

class Collection {
 public:
  using Entry = std::pair<std::string, Hash>;

  Collection() = default;
  explicit Collection(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  const std::vector<Entry>& entries() const { return entries_; }
  // The metadata and the hashes, in entry order.
  std::pair<CollectionMeta, std::vector<Hash>> into_parts() &&;

  // Reads the collection whose root hash sequence is `root`. Fails with
  // "invalid hash sequence", "empty hash seq", "names and links length
  // mismatch", or a store or decoding failure.
  static boost::asio::awaitable<support::Result<Collection>> load(const Hash& root, SimpleStore& store);

  bool operator==(const Collection&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace varrow_blobs::format::collection
