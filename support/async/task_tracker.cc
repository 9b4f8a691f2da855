/*
 * Keeps a locked map from task id to abort slot, holding a task from just before its start until
 * its completion handler runs. That handler calls finished, which erases the entry, wakes waiters
 * once the tracker is closed and the map empty, and logs an exception other than an abort. The
 * handlers share ownership of the state, so tasks may end after the tracker is gone.
 */
#include "support/async/task_tracker.h"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "support/async/spawned.h"
#include "support/async/wait_queue.h"
#include "support/log.h"

namespace asio = boost::asio;

namespace support::async {

struct TaskTracker::State {
  mutable std::mutex mutex;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, detail::AbortSlot> running;
  mutable detail::WaitQueue waiters;  // in wait()

  bool done_locked() const { return closed && running.empty(); }

  void finished(std::uint64_t id, const std::exception_ptr& e) {
    {
      std::lock_guard lock(mutex);
      running.erase(id);
      if (done_locked()) waiters.wake_all();
    }
    if (e && !detail::is_abort(e)) {
      QIV_WARN("support::async", "{}", detail::describe_exception(e));
    }
  }
};

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::~TaskTracker() {
  abort_all();
}

bool TaskTracker::spawn_void(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto slot = detail::AbortSlot::make(executor);
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    id = state_->next_id++;
    // Registered before the start, since the task may end at once on another thread and finished
    // must find its id; the other way round, the entry would stay and wait would not complete.
    state_->running.emplace(id, slot);
  }
  detail::start(slot, std::move(task),
                [state = state_, id](std::exception_ptr e, std::optional<std::monostate>) {
                  state->finished(id, e);
                });
  return true;
}

std::size_t TaskTracker::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

void TaskTracker::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  if (state_->done_locked()) state_->waiters.wake_all();
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

asio::awaitable<void> TaskTracker::wait() const {
  // The frame's own reference keeps the mutex and queue alive if the tracker is destroyed during
  // the wait.
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->done_locked()) co_return;
  }
  auto code = co_await state->waiters.wait(state, state->mutex,
                                           [&state]() -> std::optional<std::error_code> {
                                             if (state->done_locked()) return std::error_code();
                                             return std::nullopt;
                                           });
  (void)code;
}

void TaskTracker::abort_all() {
  std::vector<detail::AbortSlot> targets;
  {
    std::lock_guard lock(state_->mutex);
    // Copies share ownership of their signal, so a slot stays valid if its task ends once the lock
    // is released.
    for (auto& [id, slot] : state_->running) targets.push_back(slot);
  }
  for (auto& t : targets) t.abort();
}

}  // namespace support::async
