// The engine's key-value store: byte-string keys to byte-string values, kept
// as a memory table of recent writes over zero or more immutable sorted
// tables, newest last. For a key the newest layer that holds it decides, and
// an empty value there means the key is deleted. Export merges every layer
// into one new table, which replaces them; import puts a table on top.
//
// Reads that reach a table block return an error when the block cannot be
// read (a corrupted table from another device); writes never fail. The
// store is not synchronised: the engine reaches it through a KvStoreHandle,
// one operation at a time. Scan iterators own what they read and stay usable
// after the call and across later writes.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-kv-store/sstable.h"
#include "vesk-kv-store/sstable_iter.h"

namespace vesk_kv_store {

// A double-ended iterator over (key, value) pairs in ascending key order.
class KvIterator {
 public:
  virtual ~KvIterator() = default;
  virtual vesk_common::VeskResult<std::optional<KvPair>> next() = 0;
  virtual vesk_common::VeskResult<std::optional<KvPair>> next_back() = 0;
};

class KvStore;

// A store behind a mutex, shared by the engine's parts.
struct LockedKvStore {
  std::mutex mutex;
  std::unique_ptr<KvStore> store;
};
using KvStoreHandle = std::shared_ptr<LockedKvStore>;

class KvStore {
 public:
  virtual ~KvStore() = default;
  virtual std::string debug() const = 0;
  virtual vesk_common::VeskResult<std::optional<SharedBytes>> get(ByteView key) const = 0;
  virtual void set(ByteView key, SharedBytes value) = 0;
  virtual vesk_common::VeskResult<bool> compare_and_swap(ByteView key, std::optional<ByteView> expected,
                                                         SharedBytes value) = 0;
  virtual vesk_common::VeskResult<std::optional<SharedBytes>> remove(ByteView key) = 0;
  virtual vesk_common::VeskResult<bool> contains_key(ByteView key) const = 0;
  virtual vesk_common::VeskResult<std::unique_ptr<KvIterator>> scan(const Bound& start, const Bound& end) const = 0;
  virtual vesk_common::VeskResult<std::size_t> len() const = 0;
  virtual vesk_common::VeskResult<bool> is_empty() const = 0;
  virtual std::size_t size() const = 0;
  virtual vesk_common::VeskResult<SharedBytes> export_all() = 0;
  // An error is the engine error's text; the store is then unchanged.
  virtual std::expected<void, std::string> import_all(SharedBytes bytes) = 0;
  virtual std::expected<void, std::string> import_all_unchecked(SharedBytes bytes) = 0;
  virtual KvStoreHandle clone_store() const = 0;
};

struct MemKvStoreOptions {
  std::size_t block_size = 4096;
  CompressionType compression_type = CompressionType::LZ4;
  bool should_encode_none = false;
};

class MemKvStore final : public KvStore {
 public:
  explicit MemKvStore(MemKvStoreOptions options = {});

  std::string debug() const override;
  vesk_common::VeskResult<std::optional<SharedBytes>> get(ByteView key) const override;
  void set(ByteView key, SharedBytes value) override;
  vesk_common::VeskResult<bool> compare_and_swap(ByteView key, std::optional<ByteView> expected,
                                                 SharedBytes value) override;
  vesk_common::VeskResult<std::optional<SharedBytes>> remove(ByteView key) override;
  vesk_common::VeskResult<bool> contains_key(ByteView key) const override;
  vesk_common::VeskResult<std::unique_ptr<KvIterator>> scan(const Bound& start, const Bound& end) const override;
  vesk_common::VeskResult<std::size_t> len() const override;
  vesk_common::VeskResult<bool> is_empty() const override;
  std::size_t size() const override;
  vesk_common::VeskResult<SharedBytes> export_all() override;
  std::expected<void, std::string> import_all(SharedBytes bytes) override;
  std::expected<void, std::string> import_all_unchecked(SharedBytes bytes) override;
  KvStoreHandle clone_store() const override;

  std::size_t table_count() const { return ss_table_.size(); }
  std::size_t mem_entries() const { return mem_table_.size(); }

 private:
  using MemTable = std::map<SharedBytes, SharedBytes, BytesLess>;
  std::expected<void, std::string> import(SharedBytes bytes, bool verify);
  vesk_common::VeskResult<std::unique_ptr<KvIterator>> merged(const Bound& start, const Bound& end,
                                                             bool skip_empty) const;
  VeskStatus export_with_encoded_block(SsTableBuilder& builder) const;

  MemTable mem_table_;
  std::vector<std::shared_ptr<const SsTable>> ss_table_;  // oldest first
  MemKvStoreOptions options_;
};

}  // namespace vesk_kv_store
