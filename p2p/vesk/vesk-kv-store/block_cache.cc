/*
 * A lookup holds the mutex to search the map, and on a miss marks the index as loading and runs
 * the loader with the mutex released. Other requests for that index sleep until the mark is gone,
 * then search again. Map, recency list and weight sum change together under the mutex.
 */
#include "vesk-kv-store/block_cache.h"

namespace vesk_kv_store {

// Every block that costs a decompression fits the cache.
static_assert(kMaxLz4LargeValue <= BlockCache::kMaxWeight);
static_assert(kMaxBlockData + 2 * kMaxBlockEntries + 2 <= BlockCache::kMaxWeight);

vesk_common::VeskResult<std::shared_ptr<const Block>> BlockCache::get_or_load(std::size_t index, const Loader& load) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto it = entries_.find(index); it != entries_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.block;
    }
    if (!loading_.contains(index)) break;
    // A failed or oversized load leaves no entry, so a woken waiter may become the next loader.
    loaded_.wait(lock);
  }
  loading_.insert(index);
  lock.unlock();
  auto result = load();
  lock.lock();
  loading_.erase(index);
  if (result) insert(index, *result);
  loaded_.notify_all();
  return result;
}

void BlockCache::insert(std::size_t index, std::shared_ptr<const Block> block) {
  const std::size_t weight = std::max<std::size_t>(block->data_len(), 1);
  if (weight > max_weight_ || max_entries_ == 0) return;
  lru_.push_front(index);
  entries_.emplace(index, Entry{std::move(block), weight, lru_.begin()});
  weight_ += weight;
  // The new entry is at the front and fits both bounds alone, so it is never the victim.
  while (weight_ > max_weight_ || entries_.size() > max_entries_) {
    const std::size_t victim = lru_.back();
    lru_.pop_back();
    auto it = entries_.find(victim);
    weight_ -= it->second.weight;
    entries_.erase(it);
  }
}

std::size_t BlockCache::cached() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vesk_kv_store
