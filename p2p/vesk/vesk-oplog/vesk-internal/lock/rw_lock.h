// `vesk_internal::sync::RwLock`: the engine's read-write lock around one
// value T (the arena's container tables, the text style table of the
// settings). Readers share the lock, a writer holds it alone. The poison rule
// is that of poison.h with the kind word "rwlock": a writer that unwinds
// while holding the lock poisons it; a reader gives its share back and
// poisons nothing. Taking a poisoned lock, to read or to write, stops the
// program with "poisoned rwlock".
//
// Any thread may lock; guards are released on the thread that took them.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <utility>

#include "vesk-internal/lock/held_guard.h"
#include "vesk-internal/lock/poison.h"

namespace vesk_internal::sync {

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (l_) l_->mu_.unlock_shared();
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(const RwLock* l) : l_(l) {}
    const RwLock* l_;
  };

  // A writer that unwinds while holding the lock poisons it.
  using WriteGuard = HeldGuard<RwLock, T>;

  RwLock() requires std::default_initializable<T>
  = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const {
    mu_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock_shared();
      expect_not_poisoned(kKindRwLock);
    }
    return ReadGuard(this);
  }

  WriteGuard write() {
    mu_.lock();
    UnwindMark mark;
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      expect_not_poisoned(kKindRwLock);
    }
    return WriteGuard(this, mark);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend WriteGuard;
  void unlock_held(UnwindMark mark) {
    if (mark.unwinding_since()) poisoned_.store(true, std::memory_order_release);
    mu_.unlock();
  }

  mutable std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vesk_internal::sync
