// `TxnGate`: the gate that the transaction slot's mutex of a document
// consults before it lets a thread through. A thread that closes the gate
// holds its exclusive mutex for as long as the gate stays closed; other
// threads wait on that mutex, while the owner itself passes. The engine never
// closes a gate at run time, so gates stay open and `must_wait` costs one
// atomic load; `close` exists for the owner side that the waiting rule
// expects.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "vesk-internal/lock/mutex.h"

namespace vesk_internal::lock {

class TxnGate {
 public:
  // Held by the thread that closed the gate; dropping it opens the gate.
  class Closed {
   public:
    Closed(Closed&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Closed& operator=(Closed&&) = delete;
    ~Closed();

   private:
    friend class TxnGate;
    explicit Closed(TxnGate* gate) : gate_(gate) {}
    TxnGate* gate_;
  };

  TxnGate() = default;
  TxnGate(const TxnGate&) = delete;
  TxnGate& operator=(const TxnGate&) = delete;

  // True when another thread has closed the gate, so the calling thread must
  // not take the guarded data now; false while the gate is open and for the
  // gate's owner. A poisoned owner mutex is used as it is.
  bool must_wait() const;

  // Blocks until the closer opens the gate (takes and at once releases the
  // exclusive mutex, ignoring its poison).
  void wait_for_open() const;

  // Closes the gate for the calling thread: takes the exclusive mutex and
  // keeps it, records the thread as owner, then sets the closed flag. The
  // gate opens again (flag cleared before the exclusive mutex is released)
  // when the returned value is dropped, on the same thread.
  [[nodiscard]] Closed close();

  bool is_closed() const { return closed_.load(std::memory_order_seq_cst); }

 private:
  mutable sync::Mutex<std::optional<std::thread::id>> owner_;
  mutable sync::RawMutex exclusive_;
  std::atomic<bool> closed_{false};
};

}  // namespace vesk_internal::lock
