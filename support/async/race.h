// Internal: runs an operation against a stopping operation (a deadline, a
// cancellation token) and settles the outcome into a Result. Whichever ends
// first cancels the other, and both have ended when `race` returns.
//
// Settling never loses a result: an operation that still succeeded after the
// stop fired (it completed before it saw the cancellation) keeps its value.
//
// Both sides are started on the caller's executor, from within it, so each
// runs until its first wait before the other starts. That matters with this
// Asio version: a co_spawn'ed coroutine that is cancelled before its first
// step throws out of io_context::run, and the loser is cancelled as soon as
// the winner ends.
//
// Thread-safety: await from a strand (or a one-thread io_context), as
// TaskTracker's tasks are: the winner cancels the loser from its own
// completion, which must not run beside the loser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/error.h"

namespace support::async::detail {

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, Error>> : std::true_type {};

// Result<U> stays Result<U>, void becomes Status, any other T Result<T>.
template <class T>
struct Settled {
  using type = Result<T>;
};
template <>
struct Settled<void> {
  using type = Status;
};
template <class U>
struct Settled<std::expected<U, Error>> {
  using type = std::expected<U, Error>;
};
template <class T>
using SettledT = typename Settled<T>::type;

template <class T>
using StoredT = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct RaceOutcome {
  bool stop_first = false;
  std::error_code stop_code;  // success when the stop fired, Cancelled when it was cancelled itself
  std::exception_ptr thrown;  // what the operation threw
  std::optional<StoredT<T>> value;  // what the operation gave, unless it threw
};

// co_spawn needs default-constructible results; an optional always is one.
template <class T>
boost::asio::awaitable<std::optional<StoredT<T>>> wrap_operation(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate();
  } else {
    T value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
  }
}

template <class T>
boost::asio::awaitable<RaceOutcome<T>> race(boost::asio::awaitable<T> op,
                                            boost::asio::awaitable<std::error_code> stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto results =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, wrap_operation(std::move(op)), boost::asio::deferred),
          boost::asio::co_spawn(ex, std::move(stop), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto& [order, thrown, value, stop_thrown, stop_code] = results;
  RaceOutcome<T> outcome;
  outcome.stop_first = order[0] == 1;
  outcome.stop_code = stop_thrown ? make_error_code(CommonError::Cancelled) : stop_code;
  outcome.thrown = thrown;
  outcome.value = std::move(value);
  co_return outcome;
}

// Whether `e` is Asio's "operation aborted", the way a cancelled coroutine ends.
bool is_abort(const std::exception_ptr& e);

// The outcome as a Result: the operation's own result when it ended first or
// still succeeded, else `stopped` (or Cancelled when the stop was cancelled
// from outside). A foreign exception of the operation is rethrown.
template <class T>
SettledT<T> settle(RaceOutcome<T>&& o, CommonError stopped) {
  auto stop_error = [&] { return fail(o.stop_code ? CommonError::Cancelled : stopped); };
  if (o.thrown) {
    if (o.stop_first) return stop_error();
    if (is_abort(o.thrown)) return fail(CommonError::Cancelled);
    std::rethrow_exception(o.thrown);
  }
  if constexpr (std::is_void_v<T>) {
    if (o.stop_first) return stop_error();
    return {};
  } else if constexpr (IsResult<T>::value) {
    if (o.stop_first && !o.value->has_value()) return stop_error();
    return std::move(*o.value);
  } else {
    return std::move(*o.value);
  }
}

}  // namespace support::async::detail
