/*
 * Closing records the owner before raising the flag, and opening undoes both before it frees the
 * mutex that waiters block on.
 */
#include "vesk-internal/lock/txn_gate.h"

namespace vesk_internal::lock {

bool TxnGate::must_wait() const {
  if (!closed_.load(std::memory_order_seq_cst)) return false;
  const std::thread::id me = std::this_thread::get_id();
  std::optional<std::thread::id> owner;
  {
    auto g = owner_.lock_ignoring_poison();
    owner = *g;
  }
  // An owner just cleared by an opening gate also compares unequal, which costs at most a needless
  // wait.
  return owner != me;
}

void TxnGate::wait_for_open() const {
  exclusive_.lock();
  exclusive_.unlock();
}

TxnGate::Closed TxnGate::close() {
  exclusive_.lock();
  {
    auto g = owner_.lock_ignoring_poison();
    *g = std::this_thread::get_id();
  }
  closed_.store(true, std::memory_order_seq_cst);
  return Closed(this);
}

TxnGate::Closed::~Closed() {
  if (gate_ == nullptr) return;
  gate_->closed_.store(false, std::memory_order_seq_cst);
  {
    // Done before the exclusive mutex is released; afterwards it could erase the next closer's id.
    auto g = gate_->owner_.lock_ignoring_poison();
    g->reset();
  }
  gate_->exclusive_.unlock();
}

}  // namespace vesk_internal::lock
