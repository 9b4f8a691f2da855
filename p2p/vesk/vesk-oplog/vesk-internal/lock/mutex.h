// `vesk_internal::sync::Mutex`: the engine mutex, a mutual-exclusion lock
// around one value T, used for every small shared record of the engine
// (subscriber sets, detached handler contents, key-value stores, settings).
// Its one policy is the poison rule of poison.h: a guard dropped while its
// thread unwinds poisons the lock, and taking a poisoned lock stops the
// program with "poisoned " and the kind word.
//
// Any thread may lock; a guard is released on the thread that took it. The
// lock is not recursive.
#pragma once

#include <string_view>
#include <utility>

#include "vesk-internal/lock/held_guard.h"
#include "vesk-internal/lock/poison.h"
#include "vesk-internal/lock/raw_mutex.h"

namespace vesk_internal::sync {

template <class T>
class Mutex {
 public:
  // Access to the value while the lock is held; dropping it unlocks
  // (poisoning first when the thread started unwinding).
  using Guard = HeldGuard<Mutex, T>;

  Mutex() requires std::default_initializable<T>
  = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Aborts with "poisoned " + kind on a poisoned lock, after releasing it.
  Guard lock_with_kind(std::string_view kind) {
    raw_.lock();
    UnwindMark mark;
    if (raw_.is_poisoned()) {
      raw_.unlock();
      expect_not_poisoned(kind);
    }
    return Guard(this, mark);
  }
  Guard lock() { return lock_with_kind(kKindMutex); }

  // For the few locks whose poison is no error (a gate's own mutexes).
  Guard lock_ignoring_poison() {
    raw_.lock();
    return Guard(this, UnwindMark{});
  }

  // True when anyone holds the lock (the calling thread included) or when it
  // is poisoned; a free lock is taken and released again at once.
  bool is_locked() {
    if (!raw_.try_lock()) return true;
    Guard probe(this, UnwindMark{});
    return raw_.is_poisoned();
  }

  bool is_poisoned() const { return raw_.is_poisoned(); }

 private:
  friend Guard;
  void unlock_held(UnwindMark mark) {
    if (mark.unwinding_since()) raw_.poison();
    raw_.unlock();
  }

  RawMutex raw_;
  T value_{};
};

}  // namespace vesk_internal::sync
