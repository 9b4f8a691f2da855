// A task tracker: starts coroutines ("tasks") on an executor, counts the
// ones still running, and lets its owner stop them and wait for their end.
//
// Each task runs on a strand of its own, so the tracker can deliver a
// cancellation to it safely from any thread. `abort_all` (also run by the
// destructor) cancels every running task's pending wait with Asio terminal
// cancellation; a task ends at its next wait at the latest, as Asio throws
// "operation aborted" into a cancelled coroutine. `close` stops the tracker
// from starting more tasks; `wait` returns once it is closed and no task is
// left. A task that ends with an exception other than that abort is logged.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace support::async {

class TaskTracker {
 public:
  TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  // Aborts the tasks still running; they finish on their own executors.
  ~TaskTracker();

  // Starts `task` on `executor` and counts it until it ends; its result is
  // discarded. Returns false, dropping `task` unstarted, once the tracker is
  // closed.
  template <class T>
  bool spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      return spawn_void(executor, std::move(task));
    } else {
      return spawn_void(executor, discard(std::move(task)));
    }
  }

  // Tasks that have been started and not yet ended.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  void close();
  bool is_closed() const;

  // Completes once the tracker is closed and every task has ended, or early
  // when the awaiting operation is cancelled.
  boost::asio::awaitable<void> wait() const;

  // Cancels every running task.
  void abort_all();

 private:
  struct State;

  template <class T>
  static boost::asio::awaitable<void> discard(boost::asio::awaitable<T> task) {
    auto result = co_await std::move(task);
    (void)result;
  }
  bool spawn_void(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  std::shared_ptr<State> state_;
};

}  // namespace support::async
