// Collections: an ordered list of (name, hash) pairs stored as a hash
// sequence whose entry 0 is a small metadata blob holding the names
// (`CollectionMeta`: the 13-byte header "CollectionV0.", then the names) and
// whose entries 1..n are the named blobs. Value types; storing and loading
// suspend on the store and hold no lock. `LocalStore` loads whole blobs from
// the local store through its client.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/api/blobs.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/protocol/wire_error.h"
#include "varrow-blobs/util/temp_tag.h"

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

// The local store's blobs, each read whole through the client's Bao export
// and checked by its stream rules. Fails with an api::ExportBaoError.
class LocalStore final : public SimpleStore {
 public:
  explicit LocalStore(api::Client client) : blobs_(std::move(client)) {}
  boost::asio::awaitable<support::Result<support::SharedBytes>> load(const Hash& hash) override {
    return blobs_.get_bytes(hash);
  }

 private:
  api::blobs::Blobs blobs_;
};

class Collection {
 public:
  using Entry = std::pair<std::string, Hash>;

  Collection() = default;
  explicit Collection(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  const std::vector<Entry>& entries() const { return entries_; }
  // The metadata and the hashes, in entry order.
  std::pair<CollectionMeta, std::vector<Hash>> into_parts() &&;

  // Adds the metadata blob and the root hash sequence to the store and
  // gives the root's temp tag (format HashSeq), which keeps the metadata and
  // the named blobs alive. The named blobs must be in the store already and
  // kept alive by the caller until this returns. Fails with the import's
  // error inside a general one; what was added before a failure is left to
  // its dropped temp tags.
  boost::asio::awaitable<support::Result<util::temp_tag::TempTag>> store(
      const api::Client& store) const;

  // Reads the collection whose root hash sequence is `root`. Fails with
  // "invalid hash sequence", "empty hash seq", "names and links length
  // mismatch", or a store or decoding failure.
  static boost::asio::awaitable<support::Result<Collection>> load(const Hash& root,
                                                                  SimpleStore& store);

  bool operator==(const Collection&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace varrow_blobs::format::collection
