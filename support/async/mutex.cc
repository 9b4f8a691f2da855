/*
 * Implements the coroutine lock as a flag and a queue of waiters, guarded by a std::mutex. Locking
 * takes the flag when it is free and otherwise queues; unlocking hands it to the first waiter or
 * clears it. Guards share ownership of the state, so it lives as long as a held guard does.
 */
#include "support/async/mutex.h"

#include <mutex>

#include "support/async/wait_queue.h"

namespace support::async {

struct Mutex::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitQueue waiters;

  // Call with `mutex` held.
  bool try_take_locked() {
    if (locked || !waiters.empty()) return false;
    locked = true;
    return true;
  }
};

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far; overwriting the pointer alone would leave it locked for good.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Mutex::Guard::unlock() {
  // Emptying the member makes a second unlock, such as the destructor's, do nothing.
  auto state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // Ownership passes to the first waiter directly; `locked` stays set.
  if (!state->waiters.wake_one()) state->locked = false;
}

Mutex::Mutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<Result<Mutex::Guard>> Mutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->try_take_locked()) co_return Guard(state);
  }
  // The lock may have been freed since the check above, so the callback tries once more.
  auto code = co_await state->waiters.wait(state, state->mutex,
                                           [&state]() -> std::optional<std::error_code> {
                                             if (state->try_take_locked()) return std::error_code();
                                             return std::nullopt;
                                           });
  if (code) co_return fail(Error(code));
  co_return Guard(state);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_take_locked()) return std::nullopt;
  return Guard(state_);
}

bool Mutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

}  // namespace support::async
