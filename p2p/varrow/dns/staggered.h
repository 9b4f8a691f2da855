// Staggered lookups: the first attempt starts at once and one more starts
// at each stagger delay (measured from the start, each with a small random
// jitter), all running side by side; the first success wins and the
// attempts still running or waiting are abandoned. When every attempt
// fails, the error lists all their failures in the order they ended.
//
// Thread-safety: the attempts run on tasks of their own; `attempt` must be
// callable from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/async/join_set.h"
#include "support/error.h"

namespace varrow::dns {

// 200, 300, 600, 1000, 2000 and 3000 ms: at most seven attempts.
inline constexpr std::chrono::milliseconds kStaggerDelays[] = {
    std::chrono::milliseconds(200),  std::chrono::milliseconds(300),
    std::chrono::milliseconds(600),  std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};

namespace detail {
// Up to 20 ms, drawn afresh for each attempt.
std::chrono::milliseconds stagger_jitter();
// "all 7 attempts failed: [first]; [second]; ..."
support::Error staggered_failure(const std::vector<support::Error>& errors);
}  // namespace detail

template <class T>
using Attempt = std::function<boost::asio::awaitable<support::Result<T>>()>;

template <class T>
boost::asio::awaitable<support::Result<T>> staggered(
    Attempt<T> attempt, std::span<const std::chrono::milliseconds> delays = kStaggerDelays) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  support::async::JoinSet<support::Result<T>> attempts;
  auto one = [](Attempt<T> attempt,
                std::chrono::milliseconds wait) -> asio::awaitable<support::Result<T>> {
    if (wait.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait + detail::stagger_jitter());
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return support::fail(support::CommonError::Cancelled);
    }
    co_return co_await attempt();
  };
  attempts.spawn(executor, one(attempt, std::chrono::milliseconds(0)));
  for (auto d : delays) attempts.spawn(executor, one(attempt, d));
  std::vector<support::Error> errors;
  for (;;) {
    auto next = co_await attempts.join_next();
    if (!next) break;
    if (*next) co_return std::move(**next);
    errors.push_back(std::move(next->error()));
  }
  co_return support::fail(detail::staggered_failure(errors));
}

}  // namespace varrow::dns
