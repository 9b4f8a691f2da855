// Waiting for the first of several operations: `select(a, b, ...)` starts
// every operation, and once one has ended cancels the others (Asio
// per-operation cancellation) and waits for them to end as well.
//
// Nothing is lost: the result holds, per operation, what it gave if it
// ended by itself, which is always true of the first and may be true of
// others that finished before they saw the cancellation; an operation that
// ended by the cancellation's exception gives nothing. Operations of this
// folder that report a cancellation as a value (CommonError::Cancelled)
// give that value, and the caller treats it as "not ready".
//
// `wait_forever()` stands in for a source that has nothing to offer now.
//
// Thread-safety: await from a strand or a one-thread io_context (see
// race.h): the operations start on the caller's executor, each running to
// its first wait before the next starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "support/async/race.h"

namespace support::async {

template <class T>
using SelectSlot = std::optional<detail::StoredT<T>>;

namespace detail {

template <class T>
SelectSlot<T> take_selected(std::exception_ptr e, std::optional<StoredT<T>>& value) {
  if (e) {
    if (is_abort(e)) return std::nullopt;
    std::rethrow_exception(e);
  }
  return std::move(value);
}

template <class... T, class R, std::size_t... I>
std::tuple<SelectSlot<T>...> take_all_selected(R& results, std::index_sequence<I...>) {
  return std::tuple<SelectSlot<T>...>(
      take_selected<T>(std::get<1 + 2 * I>(results), std::get<2 + 2 * I>(results))...);
}

}  // namespace detail

template <class... T>
boost::asio::awaitable<std::tuple<SelectSlot<T>...>> select(boost::asio::awaitable<T>... ops) {
  static_assert(sizeof...(T) >= 2, "select needs at least two operations");
  auto ex = co_await boost::asio::this_coro::executor;
  auto results =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::wrap_operation(std::move(ops)),
                                boost::asio::deferred)...)
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  co_return detail::take_all_selected<T...>(results, std::index_sequence_for<T...>());
}

// Never ends by itself; a cancellation ends it (by exception, so that a
// select reports nothing for it).
inline boost::asio::awaitable<void> wait_forever() {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, boost::asio::steady_timer::time_point::max());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace support::async
