// A task with an abort-on-drop handle: `spawn_task(executor, op)` starts `op`
// on a strand of its own and gives a TaskHandle that can await its result
// and aborts the task when dropped (or on `abort`).
//
// An aborted task's wait is cancelled with Asio terminal cancellation; it
// ends at its next wait at the latest, and `join` then gives
// CommonError::Cancelled. A task that throws gives an error naming the
// exception. The result type is flattened as with `timeout`.
//
// Thread-safety: a handle may be used and dropped on any thread; one handle
// object is used by one thread at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async/spawned.h"
#include "support/async/wait_queue.h"

namespace support::async {

template <class T>
class TaskHandle;

template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor,
                         boost::asio::awaitable<T> op);

template <class T>
class [[nodiscard]] TaskHandle {
 public:
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { abort(); }

  // Aborts the task unless it has ended already.
  void abort() {
    if (state_ && !is_finished()) state_->slot.abort();
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value() || state_->taken;
  }

  // Waits for the task's end and gives its result once; a second join gives
  // CommonError::Closed. Cancelling the wait (not the task) gives Cancelled.
  boost::asio::awaitable<detail::SettledT<T>> join() {
    auto state = state_;
    auto code = co_await state->waiters.wait(state, state->mutex,
                                             [&state]() -> std::optional<std::error_code> {
                                               if (state->result || state->taken)
                                                 return std::error_code();
                                               return std::nullopt;
                                             });
    if (code) co_return fail(Error(code));
    std::lock_guard lock(state->mutex);
    if (!state->result) co_return fail(CommonError::Closed);
    auto result = std::move(*state->result);
    state->result.reset();
    state->taken = true;
    co_return result;
  }

 private:
  struct State {
    explicit State(detail::AbortSlot s) : slot(std::move(s)) {}
    std::mutex mutex;
    std::optional<detail::SettledT<T>> result;
    bool taken = false;
    detail::WaitQueue waiters;
    detail::AbortSlot slot;
  };

  friend TaskHandle spawn_task<T>(const boost::asio::any_io_executor&, boost::asio::awaitable<T>);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor,
                         boost::asio::awaitable<T> op) {
  using State = typename TaskHandle<T>::State;
  auto state = std::make_shared<State>(detail::AbortSlot::make(executor));
  detail::start(state->slot, std::move(op),
                [state](std::exception_ptr e, std::optional<detail::StoredT<T>> value) {
                  auto result = detail::task_result<T>(e, std::move(value));
                  std::lock_guard lock(state->mutex);
                  state->result.emplace(std::move(result));
                  state->waiters.wake_all();
                });
  return TaskHandle<T>(std::move(state));
}

}  // namespace support::async
