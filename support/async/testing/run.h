// Test helpers: run a coroutine to its end on a fresh io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "support/async/race.h"

// ASSERT_* returns, which a coroutine may not; this ends a void coroutine.
#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace support::async::testing {

// Runs `body` on a strand of an io_context served by `threads` threads and
// returns its result once everything on the context has finished.
//
// A thread pool whose work hops back to the context must end before the
// context does: the pool's thread drops its copy of the strand only after
// the hop back is queued, and a strand outliving its context is a use after
// free. So such a test declares the context first, then the pool, and
// passes the context here.
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> body, int threads = 1) {
  std::optional<detail::StoredT<T>> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(boost::asio::make_strand(ioc), detail::wrap_operation(std::move(body)),
                        [&](std::exception_ptr e, std::optional<detail::StoredT<T>> v) {
                          thrown = e;
                          out = std::move(v);
                        });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Counts the coroutine frames it sits in that have been destroyed, however
// their coroutine ended (returned, threw, or was dropped unfinished).
struct EndMark {
  std::atomic<int>* ended;
  ~EndMark() { ++*ended; }
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Spawns on `executor` a task that keeps `held` (a sender, say) for `d` and
// then drops it, for tests of whom its drop wakes.
template <class Executor, class T>
void drop_after(const Executor& executor, T held, std::chrono::steady_clock::duration d) {
  boost::asio::co_spawn(
      executor,
      [](T held, std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
        co_await sleep_for(d);
        auto gone = std::move(held);
      }(std::move(held), d),
      boost::asio::detached);
}

// Polls `done` until it holds or a generous bound passes (for waits on other
// threads whose timing a loaded machine stretches).
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

template <class T>
T run(boost::asio::awaitable<T> body, int threads = 1) {
  boost::asio::io_context ioc(threads);
  return run(ioc, std::move(body), threads);
}

}  // namespace support::async::testing
