// `Configure`: the settings of one document. Each setting sits in its own
// shared cell, so the copies that the document hands to its op log, change
// store and container store all see a change made through any of them at
// once. `fork_values` gives a new record with cells of its own for a forked
// document.
//
// Thread-safety: the cells are shared between threads; flags and numbers are
// atomic, the style table is behind an engine read-write lock ("rwlock") and
// the deleted root set behind an engine mutex ("mutex").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "vesk-common/container_id.h"
#include "vesk-internal/lock/mutex.h"
#include "vesk-internal/lock/rw_lock.h"
#include "vesk-internal/op/style.h"

namespace vesk_internal {

class Configure {
 public:
  static constexpr std::int64_t kDefaultMergeInterval = 1000;
  static constexpr std::size_t kDefaultDecodedValueCacheLimit = 2048;

  using StyleTable = sync::RwLock<StyleConfigMap>;
  using DeletedRoots = sync::Mutex<std::unordered_set<vesk_common::ContainerID>>;

  // The defaults: the rich-text style table, record timestamps off, merge
  // interval 1000 seconds, detached editing off, no deleted roots, a decoded
  // value cache limit of 2048.
  Configure();

  // A record with cells of its own holding this record's values, except the
  // deleted root set, which starts empty.
  Configure fork_values() const;

  // How a style mark of each key expands when text is inserted at its edges.
  const std::shared_ptr<StyleTable>& text_style_config() const { return text_style_config_; }

  // When on, a commit without an explicit time stamps its change with the
  // wall clock in seconds.
  bool record_timestamp() const { return record_timestamp_->load(std::memory_order_acquire); }
  void set_record_timestamp(bool on) { record_timestamp_->store(on, std::memory_order_release); }
  const std::shared_ptr<std::atomic<bool>>& record_timestamp_cell() const {
    return record_timestamp_;
  }

  // A local change merges into its peer's previous change only when their
  // time stamps lie at most this many seconds apart.
  std::int64_t merge_interval() const { return merge_interval_->load(std::memory_order_acquire); }
  void set_merge_interval(std::int64_t seconds) {
    merge_interval_->store(seconds, std::memory_order_release);
  }
  const std::shared_ptr<std::atomic<std::int64_t>>& merge_interval_cell() const {
    return merge_interval_;
  }

  // Whether a document checked out to an earlier version may be edited.
  bool detached_editing() const { return detached_editing_->load(std::memory_order_acquire); }
  void set_detached_editing(bool on) { detached_editing_->store(on, std::memory_order_release); }

  // Consulted by the container store when it flushes containers.
  const std::shared_ptr<DeletedRoots>& deleted_root_containers() const { return deleted_roots_; }

  std::size_t decoded_value_cache_limit() const {
    return decoded_value_cache_limit_->load(std::memory_order_acquire);
  }
  void set_decoded_value_cache_limit(std::size_t limit) {
    decoded_value_cache_limit_->store(limit, std::memory_order_release);
  }

 private:
  std::shared_ptr<StyleTable> text_style_config_;
  std::shared_ptr<std::atomic<bool>> record_timestamp_;
  std::shared_ptr<std::atomic<std::int64_t>> merge_interval_;
  std::shared_ptr<std::atomic<bool>> detached_editing_;
  std::shared_ptr<DeletedRoots> deleted_roots_;
  std::shared_ptr<std::atomic<std::size_t>> decoded_value_cache_limit_;
};

}  // namespace vesk_internal
