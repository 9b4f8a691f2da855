// Blocking work from a coroutine: `co_await on_pool(pool, fn, args...)` runs
// `fn(args...)` on `pool` and resumes on the caller's own executor, so the
// caller's strand never waits on a disk or a lock. An exception `fn` throws
// is carried back and rethrown in the caller.
//
// Why `fn` may hold nothing: g++ 12 destroys a capturing lambda written
// inside an awaited expression twice (`co_await f([x] { ... })`), whether
// `f` takes it as a std::function or by value, so a capture here fails to
// compile instead. What `fn` works on comes as `args`: this plain function
// (not a coroutine) copies them, or moves them when given an rvalue, into the
// work before anything is awaited, and `fn` gets those copies as lvalues.
// The work never refers to the caller's variables.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/heap.h"

namespace support::async {

// A callable that holds nothing: a lambda without captures or a function.
// The only kind blocking work takes, for the reason above.
template <class Fn>
inline constexpr bool kHoldsNothing =
    (std::is_empty_v<Fn> || std::is_pointer_v<Fn>) && std::is_trivially_destructible_v<Fn>;

namespace detail {

template <class Executor, class Fn, class... Held>
boost::asio::awaitable<std::invoke_result_t<Fn&, Held&...>> on_pool_hop(Executor there, Fn fn,
                                                                        std::tuple<Held...> held) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(there, boost::asio::use_awaitable));
  std::optional<std::invoke_result_t<Fn&, Held&...>> value;
  std::exception_ptr failure;
  try {
    // Work of its own kind, in a heap of its own (see support/heap.h).
    support::InHeap in_heap(support::blocking_work_heap());
    value.emplace(std::apply(fn, held));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace detail

template <class Executor, class Fn, class... Args>
auto on_pool(Executor there, Fn fn, Args&&... args) {
  static_assert(kHoldsNothing<Fn>,
                "on_pool takes a lambda without captures (or a function); pass what it needs as arguments");
  return detail::on_pool_hop(std::move(there), fn,
                             std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...));
}

}  // namespace support::async
