// `KvWrapper`: a shared handle on one sorted key-value store (the in-memory
// sorted-table store) behind an engine mutex ("mutex"), through which the
// container store and the snapshot exporters reach the state key-value
// store. Every call holds the lock for its whole duration, compound calls
// included, so no caller sees a partial result; `remove_same` takes the
// other wrapper's lock first. Copies of the handle share the store; `clone`
// makes an independent store with the same contents.
//
// Reads of a stored table that cannot be read return the store's error.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-internal/lock/mutex.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_internal {

using vesk_common::VeskResult;
using vesk_kv_store::KvPair;
using vesk_kv_store::SharedBytes;

class KvWrapper {
 public:
  using ByteView = std::span<const std::uint8_t>;

  // A handle on a new, empty in-memory store.
  KvWrapper();
  explicit KvWrapper(std::unique_ptr<vesk_kv_store::KvStore> store);

  VeskResult<std::optional<SharedBytes>> get(ByteView key) const;
  void insert(ByteView key, SharedBytes value);
  VeskResult<std::optional<SharedBytes>> remove(ByteView key);
  VeskResult<bool> contains_key(ByteView key) const;
  VeskResult<bool> is_empty() const;
  VeskResult<std::vector<SharedBytes>> scan_all_keys() const;
  VeskResult<std::vector<KvPair>> scan_all_entries() const;
  // start <= key < end.
  VeskResult<std::vector<KvPair>> scan_range_entries(ByteView start, ByteView end) const;
  VeskResult<std::set<std::vector<std::uint8_t>>> keys() const;
  VeskResult<SharedBytes> export_all();
  std::expected<void, std::string> import(SharedBytes bytes);
  void set_all(std::vector<KvPair> entries);
  VeskResult<void> retain_keys(const std::set<std::vector<std::uint8_t>>& keep);
  VeskResult<void> remove_same(const KvWrapper& other);
  KvWrapper clone() const;
  bool same_store(const KvWrapper& o) const { return kv_ == o.kv_; }

 private:
  using Locked = sync::Mutex<std::unique_ptr<vesk_kv_store::KvStore>>;
  static VeskResult<std::vector<KvPair>> scan(vesk_kv_store::KvStore& s,
                                              const vesk_kv_store::Bound& a,
                                              const vesk_kv_store::Bound& b);
  std::shared_ptr<Locked> kv_;
};

}  // namespace vesk_internal
