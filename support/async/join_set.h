// A join set: tasks started together whose results are collected in the
// order they end. `join_next` gives the next result (waiting for one while
// tasks run) and nothing once the set is empty; dropping the set, or
// `abort_all`, aborts every task still running, and their results are then
// CommonError::Cancelled. The result type is flattened as with `timeout`.
//
// Thread-safety: every member may be called from any thread; a set is used
// by one coroutine at a time for join_next.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async/spawned.h"
#include "support/async/wait_queue.h"

namespace support::async {

template <class T>
class JoinSet {
 public:
  using Output = detail::SettledT<T>;

  JoinSet() : state_(std::make_shared<State>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> op) {
    auto slot = detail::AbortSlot::make(executor);
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      state_->running.emplace(id, slot);
    }
    detail::start(
        slot, std::move(op),
        [state = state_, id](std::exception_ptr e, std::optional<detail::StoredT<T>> value) {
          auto result = detail::task_result<T>(e, std::move(value));
          std::lock_guard lock(state->mutex);
          state->running.erase(id);
          state->finished.push_back(std::move(result));
          state->waiters.wake_all();
        });
  }

  // The result of the next task to end; nothing when no task is left.
  // Cancelling the wait gives a CommonError::Cancelled result and leaves
  // the tasks alone.
  boost::asio::awaitable<std::optional<Output>> join_next() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto r = take_locked()) co_return std::move(*r);
      }
      auto code = co_await state->waiters.wait(
          state, state->mutex, [&state]() -> std::optional<std::error_code> {
            if (!state->finished.empty() || state->running.empty()) return std::error_code();
            return std::nullopt;
          });
      if (code) co_return std::optional<Output>(fail(Error(code)));
    }
  }

  // A result that is there already; nothing otherwise.
  std::optional<Output> try_join_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->finished.empty()) return std::nullopt;
    auto r = std::move(state_->finished.front());
    state_->finished.pop_front();
    return r;
  }

  // Tasks not yet joined: running ones and ended ones whose result waits.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

  void abort_all() {
    std::deque<detail::AbortSlot> targets;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [id, slot] : state_->running) targets.push_back(slot);
    }
    for (auto& t : targets) t.abort();
  }

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, detail::AbortSlot> running;
    std::deque<Output> finished;
    detail::WaitQueue waiters;
  };

  // Something join_next can return now: a result, or "empty" (nullopt inside).
  std::optional<std::optional<Output>> take_locked() {
    auto& s = *state_;
    if (!s.finished.empty()) {
      std::optional<Output> r(std::move(s.finished.front()));
      s.finished.pop_front();
      return r;
    }
    if (s.running.empty()) return std::optional<Output>();
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
};

}  // namespace support::async
