// The decoded-block cache of one sorted table: block index to shared Block,
// bounded by a total weight (data bytes) and an entry count, least recently
// used first out. Internally synchronised: concurrent requests for a block
// that is not cached decode it once while the others wait for that result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "vesk-common/error.h"
#include "vesk-kv-store/block.h"

namespace vesk_kv_store {

class BlockCache {
 public:
  static constexpr std::size_t kMaxWeight = 4 * 1024 * 1024;

  BlockCache(std::size_t max_entries, std::size_t max_weight = kMaxWeight)
      : max_entries_(max_entries), max_weight_(max_weight) {}

  using Loader = std::function<vesk_common::VeskResult<std::shared_ptr<const Block>>()>;
  // The cached block, or the loader's result (cached when it is a block). A
  // failed load is not cached: the next request tries again.
  vesk_common::VeskResult<std::shared_ptr<const Block>> get_or_load(std::size_t index, const Loader& load);

  std::size_t cached() const;

 private:
  struct Entry {
    std::shared_ptr<const Block> block;
    std::size_t weight;
    std::list<std::size_t>::iterator lru;
  };
  void insert(std::size_t index, std::shared_ptr<const Block> block);

  const std::size_t max_entries_;
  const std::size_t max_weight_;
  mutable std::mutex mutex_;
  std::condition_variable loaded_;
  std::unordered_map<std::size_t, Entry> entries_;
  std::list<std::size_t> lru_;  // most recent first
  std::unordered_set<std::size_t> loading_;
  std::size_t weight_ = 0;
};

}  // namespace vesk_kv_store
