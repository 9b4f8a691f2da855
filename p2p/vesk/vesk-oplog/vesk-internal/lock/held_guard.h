// `vesk_internal::sync::HeldGuard`: the guard of a lock held by one thread
// alone, shared by the engine's mutexes and the write side of its rwlock.
// It gives access to the value and, once dropped or released, hands the
// lock back together with the unwind mark taken when the lock was taken,
// so that the lock can poison itself before it opens.
//
// A guard is released on the thread that took it.
#pragma once

#include <utility>

#include "vesk-internal/lock/poison.h"

namespace vesk_internal::sync {

// `Lock` makes its guards, holds the value as `value_` and gives it back in
// `unlock_held(UnwindMark)`; the guard is its friend.
template <class Lock, class T>
class HeldGuard {
 public:
  HeldGuard(HeldGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), mark_(o.mark_) {}
  HeldGuard& operator=(HeldGuard&&) = delete;
  ~HeldGuard() { release(); }

  T& operator*() const { return l_->value_; }
  T* operator->() const { return &l_->value_; }

  // Unlocks now; later calls and the destructor do nothing.
  void release() {
    if (l_ != nullptr) std::exchange(l_, nullptr)->unlock_held(mark_);
  }

 private:
  friend Lock;
  HeldGuard(Lock* l, UnwindMark mark) : l_(l), mark_(mark) {}
  Lock* l_;
  UnwindMark mark_;
};

}  // namespace vesk_internal::sync
