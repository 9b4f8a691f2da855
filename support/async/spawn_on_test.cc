#include "support/async/spawn_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits `d` on its own executor; how it ended, and where it ran.
asio::awaitable<Result<int>> wait_on(std::chrono::microseconds d, std::atomic<int>* ran_there,
                                     asio::any_io_executor there) {
  auto ex = co_await asio::this_coro::executor;
  if (ex == there) ++*ran_there;
  asio::steady_timer timer(ex, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("cancelled");
  co_return 7;
}

TEST(SpawnOn, RunsThereAndGivesBackValuesAndExceptions) {
  testing::run([]() -> asio::awaitable<void> {
    auto there = asio::make_strand(co_await asio::this_coro::executor);
    std::atomic<int> ran{0};
    auto r = co_await spawn_on(there, wait_on(1us, &ran, there));
    EXPECT_EQ(r.value(), 7);
    EXPECT_EQ(ran, 1);
    co_await spawn_on(there, []() -> asio::awaitable<void> { co_return; }());
    bool thrown = false;
    try {
      co_await spawn_on(there, []() -> asio::awaitable<int> {
        throw std::runtime_error("no");
        co_return 1;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  }());
}

// A deadline on one strand against an operation on another, on two
// threads, so the cancellation and the operation's end meet: the
// cancellation reaches the operation, and one that comes as it ends is
// harmless (under the sanitizers, Asio's own form used a freed signal).
TEST(SpawnOn, CancellationMeetingTheEndOnAnotherThreadIsSafe) {
  asio::io_context io(2);
  auto home = asio::make_strand(io);
  auto there = asio::make_strand(io);
  std::atomic<int> ran{0}, timed_out{0}, done{0};
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3000; ++i) {
      const auto d = std::chrono::microseconds(i % 40 * 25);
      auto r = co_await timeout(500us, spawn_on(there, wait_on(d, &ran, there)));
      if (r) {
        ++done;
      } else if (r.error().is(CommonError::TimedOut)) {
        ++timed_out;
      }
    }
    // A wait far past the deadline ends at the deadline: the cancellation
    // got there.
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await timeout(5ms, spawn_on(there, wait_on(std::chrono::seconds(30), &ran, there)));
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  };
  auto finished = asio::co_spawn(home, body(), asio::use_future);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  finished.get();
  EXPECT_EQ(ran, 3001);
  EXPECT_EQ(done + timed_out, 3000);
}

// The caller cancelled from code running there, queued ahead of the
// operation's start: the cancellation runs there before the operation's
// first step. The operation still sees it, the caller hears of it as a
// cancellation, and nothing throws out of the executor's run.
TEST(SpawnOn, ACancellationAheadOfTheStartEndsTheOperationAsCancelled) {
  asio::io_context io;
  auto there = asio::make_strand(io);
  asio::cancellation_signal cancel;
  std::atomic<int> ran{0};
  bool aborted = false;
  auto body = [&]() -> asio::awaitable<void> {
    asio::post(there, [&] { cancel.emit(asio::cancellation_type::terminal); });
    try {
      (void)co_await spawn_on(there, wait_on(std::chrono::seconds(30), &ran, there));
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  };
  auto finished = asio::co_spawn(io, body(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(io.run());
  finished.get();
  EXPECT_TRUE(aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace support::async
