// vesk_internal::lock: the document mutex `VeskMutex`, the lock around each
// of a document's four big records: the transaction slot, the op log, the
// state and the diff calculator. Besides mutual exclusion it knows its kind,
// records which thread holds the transaction slot (`holder`, by thread mark)
// and, for the transaction slot only, honours a transaction gate.
//
// Lock order: a thread that holds several of one document's mutexes takes
// them in rising kind, transaction slot (1), op log (2), state (3), diff
// calculator (4), and never one it already holds; debug builds stop the
// program on a wrong order (lock_order.h). The four mutexes of a document
// share one order group, given at construction.
//
// Poison: a guard dropped while its thread unwinds poisons the data lock for
// good; every later `lock` stops the program with "poisoned VeskMutex".
//
// Thread-safety: any thread may lock; a guard is released on the thread that
// took it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "vesk-internal/lock/held_guard.h"
#include "vesk-internal/lock/lock_order.h"
#include "vesk-internal/lock/mutex.h"
#include "vesk-internal/lock/poison.h"
#include "vesk-internal/lock/thread_mark.h"
#include "vesk-internal/lock/txn_gate.h"

namespace vesk_internal::lock {

enum class LockKind : std::uint8_t { Txn = 1, OpLog = 2, State = 3, DiffCalc = 4 };

template <class T>
class VeskMutex {
 public:
  // Access to the value while the lock is held; dropping it unlocks.
  using Guard = sync::HeldGuard<VeskMutex, T>;

  // `order_group` names the document whose mutexes are ordered together;
  // none makes a group of this mutex alone.
  VeskMutex(LockKind kind, T value, const void* order_group = nullptr)
      : value_(std::move(value)), kind_(kind), group_(order_group ? order_group : this) {}
  VeskMutex(const VeskMutex&) = delete;
  VeskMutex& operator=(const VeskMutex&) = delete;

  // Takes the data lock, waiting first for a gate closed by another thread
  // when this is the transaction slot; the data lock is not held while it
  // waits. Aborts with "poisoned VeskMutex" on a poisoned lock.
  Guard lock() {
    if (detail::kCheckLockOrder) detail::note_lock(group_, std::to_underlying(kind_));
    raw_.lock();
    sync::UnwindMark mark;
    check_poison();
    if (kind_ == LockKind::Txn) {
      if (gate_.must_wait()) mark = acquire_after_exclusive(mark);
      holder_.store(thread_mark::current(), std::memory_order_release);
    }
    return Guard(this, mark);
  }

  // Whether anyone holds the data lock (the calling thread included), or it
  // is poisoned.
  bool is_locked() {
    if (!raw_.try_lock()) return true;
    const bool poisoned = raw_.is_poisoned();
    raw_.unlock();
    return poisoned;
  }

  // The transaction slot only: whether the calling thread holds it.
  bool held_by_calling_thread() const {
    return holder_.load(std::memory_order_acquire) == thread_mark::current();
  }

  LockKind kind() const { return kind_; }
  TxnGate& gate() { return gate_; }
  bool is_poisoned() const { return raw_.is_poisoned(); }

 private:
  friend Guard;
  // Poisons first when the thread started unwinding, then for the
  // transaction slot clears `holder` if it still holds this thread's mark.
  void unlock_held(sync::UnwindMark mark) {
    if (mark.unwinding_since()) raw_.poison();
    raw_.unlock();
    if (kind_ == LockKind::Txn) {
      std::uintptr_t mine = thread_mark::current();
      holder_.compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
    }
    if (detail::kCheckLockOrder) detail::note_unlock(group_, std::to_underlying(kind_));
  }

  void check_poison() {
    if (raw_.is_poisoned()) {
      raw_.unlock();
      sync::expect_not_poisoned(sync::kKindVeskMutex);
    }
  }

  // Entered holding the data lock while the gate holds the caller off:
  // release it, wait for the gate's closer, take it again and ask again.
  sync::UnwindMark acquire_after_exclusive(sync::UnwindMark mark) {
    while (gate_.must_wait()) {
      if (mark.unwinding_since()) raw_.poison();
      raw_.unlock();
      gate_.wait_for_open();
      raw_.lock();
      mark = sync::UnwindMark{};
      check_poison();
    }
    return mark;
  }

  sync::RawMutex raw_;
  T value_;
  TxnGate gate_;
  std::atomic<std::uintptr_t> holder_{0};
  LockKind kind_;
  const void* group_;
};

}  // namespace vesk_internal::lock
