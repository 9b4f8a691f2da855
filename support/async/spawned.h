// Internal: what every task-starting helper (TaskTracker, TaskHandle,
// JoinSet) shares: a task runs on a strand of its own with a cancellation
// signal bound to it, so it can be aborted from any thread, and its end is
// turned into a Result.
//
// Aborting posts Asio terminal cancellation onto the task's strand: a slot
// may only be signalled from the context its coroutine runs in. The start of
// a task is queued on that strand when it is spawned, so an abort always
// comes after the task's first step (a coroutine cancelled before its first
// step would throw out of io_context::run in this Asio version).
//
// Thread-safety: AbortSlot is a small value; copies may be used anywhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "support/async/race.h"

namespace support::async::detail {

struct AbortSlot {
  static AbortSlot make(const boost::asio::any_io_executor& executor);
  void abort() const;

  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Holds the task's cancellation slot; kept alive by the task's completion.
  std::shared_ptr<boost::asio::cancellation_signal> signal;
};

// Starts `task` under `slot`; `done(exception_ptr, optional<StoredT<T>>)` runs
// when it has ended, on the task's strand.
template <class T, class Done>
void start(const AbortSlot& slot, boost::asio::awaitable<T> task, Done done) {
  boost::asio::co_spawn(
      slot.strand, wrap_operation(std::move(task)),
      boost::asio::bind_cancellation_slot(
          slot.signal->slot(), [signal = slot.signal, done = std::move(done)](
                                   std::exception_ptr e, std::optional<StoredT<T>> value) mutable {
            done(e, std::move(value));
          }));
}

// "task ended with an exception: ..." for what a task threw.
std::string describe_exception(const std::exception_ptr& e);

// How a task ended, as its Result: an abort is CommonError::Cancelled, any
// other exception an error naming it.
template <class T>
SettledT<T> task_result(std::exception_ptr e, std::optional<StoredT<T>> value) {
  if (e) {
    if (is_abort(e)) return fail(CommonError::Cancelled);
    return fail(describe_exception(e));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*value);
  }
}

}  // namespace support::async::detail
