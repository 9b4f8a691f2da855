#include "support/async/task_tracker.h"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "support/async/race.h"
#include "support/async/wait_queue.h"
#include "support/log.h"

namespace asio = boost::asio;

namespace support::async {

namespace {

struct Running {
  asio::strand<asio::any_io_executor> strand;
  // Shared with the task's completion handler, which holds its slot.
  std::shared_ptr<asio::cancellation_signal> signal;
};

void log_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    QIV_WARN("support::async", "task ended with an exception: {}", error.what());
  } catch (...) {
    QIV_WARN("support::async", "task ended with an exception");
  }
}

}  // namespace

struct TaskTracker::State {
  mutable std::mutex mutex;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Running> running;
  mutable detail::WaitQueue waiters;  // in wait()

  bool done_locked() const { return closed && running.empty(); }
};

struct TaskTracker::TaskDone {
  std::shared_ptr<State> state;
  std::uint64_t id;
  // The task's cancellation slot lives in this signal: it must outlive the
  // coroutine, which is over only once this handler runs.
  std::shared_ptr<asio::cancellation_signal> signal;

  void operator()(std::exception_ptr e) const;
};

void TaskTracker::TaskDone::operator()(std::exception_ptr e) const {
  {
    std::lock_guard lock(state->mutex);
    state->running.erase(id);
    if (state->done_locked()) state->waiters.wake_all();
  }
  if (e && !detail::is_abort(e)) log_exception(e);
}

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::~TaskTracker() { abort_all(); }

bool TaskTracker::spawn_void(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  Running entry{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>()};
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    id = state_->next_id++;
    state_->running.emplace(id, entry);
  }
  // The task's first step is queued on its strand before anything can post
  // an abort there, so an abort always finds it started.
  asio::co_spawn(entry.strand, std::move(task),
                 asio::bind_cancellation_slot(entry.signal->slot(), TaskDone{state_, id, entry.signal}));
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
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->done_locked()) co_return;
  }
  auto code = co_await state->waiters.wait(state, state->mutex, [&state]() -> std::optional<std::error_code> {
    if (state->done_locked()) return std::error_code();
    return std::nullopt;
  });
  (void)code;
}

void TaskTracker::abort_all() {
  std::vector<Running> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, entry] : state_->running) targets.push_back(entry);
  }
  // The signal is emitted on the task's strand: a cancellation slot may only
  // be used from the context its coroutine runs in.
  for (auto& t : targets) {
    asio::post(t.strand, [signal = t.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

}  // namespace support::async
