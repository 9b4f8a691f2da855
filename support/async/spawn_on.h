// Awaiting an operation that runs on another executor (another strand, a
// pool): `co_await spawn_on(there, op)` runs `op` there and resumes on the
// caller's executor with its result or its exception. Results need not be
// default-constructible.
//
// Cancelling the caller cancels the operation. Asio's own form of this
// (co_spawn with use_awaitable) hands the cancellation to the other
// executor with a raw pointer to a signal that the operation's end
// destroys; when the two meet on two threads (a deadline passing as a dial
// on the endpoint's strand ends) the signal is used after it was freed.
// Here the signal is shared by both sides, so a cancellation that arrives
// late finds the operation gone and does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/async/race.h"

namespace support::async {

namespace detail {

// What stands between the caller's cancellation and the operation there:
// a cancellation that comes before the operation started is held and
// given once it did. A spawned coroutine of this Asio version that is
// cancelled before it ever waited throws out of the executor's run
// instead of ending with the exception, and the caller's cancellation may
// run on `there` ahead of the spawn's start (when the caller is cancelled
// from code running there).
struct SpawnGate {
  boost::asio::cancellation_signal signal;
  std::mutex mutex;
  bool started = false;
  std::optional<boost::asio::cancellation_type> held;

  void cancel(boost::asio::cancellation_type type) {
    {
      std::lock_guard lock(mutex);
      if (!started) {
        held = held ? *held | type : type;
        return;
      }
    }
    signal.emit(type);
  }
  void start() {
    std::optional<boost::asio::cancellation_type> was_held;
    {
      std::lock_guard lock(mutex);
      started = true;
      was_held = held;
    }
    if (was_held) signal.emit(*was_held);
  }
};

template <class T>
boost::asio::awaitable<std::optional<StoredT<T>>> gated(std::shared_ptr<SpawnGate> gate,
                                                        boost::asio::awaitable<T> op) {
  gate->start();
  std::exception_ptr thrown;
  std::optional<StoredT<T>> out;
  try {
    out = co_await wrap_operation(std::move(op));
  } catch (...) {
    thrown = std::current_exception();
  }
  // An operation that ended by the cancellation without ever waiting
  // leaves it set, and the spawn's hand-back would throw it out of the
  // executor's run.
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (thrown) std::rethrow_exception(thrown);
  co_return out;
}

}  // namespace detail

template <class T>
boost::asio::awaitable<T> spawn_on(boost::asio::any_io_executor there, boost::asio::awaitable<T> op) {
  using Boxed = std::optional<detail::StoredT<T>>;
  auto gate = std::make_shared<detail::SpawnGate>();
  auto start = [gate, there](auto handler, boost::asio::awaitable<T> op) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([gate, there](boost::asio::cancellation_type type) {
        boost::asio::dispatch(there, [gate, type] { gate->cancel(type); });
      });
    }
    boost::asio::co_spawn(there, detail::gated(gate, std::move(op)),
                          boost::asio::bind_cancellation_slot(gate->signal.slot(), std::move(handler)));
  };
  // Named locals: g++ 12 destroys a lambda temporary inside a co_await
  // expression twice.
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, Boxed)>(
      start, boost::asio::use_awaitable, std::move(op));
  Boxed out = co_await std::move(waiting);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

}  // namespace support::async
