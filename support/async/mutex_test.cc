/*
 * Checks arrival order, cancelled waits and exclusion between threads. The first two tests use
 * short sleeps to fix the order in which coroutines reach the lock. The last one runs on four
 * threads and detects overlap in two ways: a count of holders and a plain counter that loses
 * updates.
 */
#include "support/async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using testing::sleep_for;

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  auto order = run([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    Mutex mutex;
    auto order = std::make_shared<std::vector<int>>();
    // Taken before the tasks start, so the five of them have to queue.
    auto held = mutex.try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [](Mutex& m, std::shared_ptr<std::vector<int>> order, int i) -> asio::awaitable<void> {
            auto guard = co_await m.lock();
            EXPECT_TRUE(guard);
            order->push_back(i);
            co_await sleep_for(1ms);  // held across a wait
          }(mutex, order, i),
          asio::detached);
      // Lets task i reach lock() before task i + 1 is spawned, which makes the expected order 0 to
      // 4.
      co_await sleep_for(1ms);
    }
    held.reset();
    // The lock went straight to the first waiter: a newcomer cannot take it.
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_FALSE(mutex.try_lock().has_value());
    // Queues behind the waiting tasks, so 99 comes last. Getting the lock also shows that the five
    // have released theirs, so none still needs the local `mutex`.
    auto last = co_await mutex.lock();
    EXPECT_TRUE(last);
    order->push_back(99);
    co_return *order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

TEST(Mutex, CancelledWaiterLeavesTheQueue) {
  run([]() -> asio::awaitable<void> {
    Mutex mutex;
    auto held = co_await mutex.lock();
    EXPECT_TRUE(held);
    // TimedOut comes from the timeout wrapper; the lock's own error for a cancelled wait is
    // Cancelled.
    auto gave_up = co_await timeout(2ms, mutex.lock());
    EXPECT_TRUE(!gave_up && gave_up.error().is(CommonError::TimedOut));
    held->unlock();
    EXPECT_FALSE(mutex.is_locked());  // not handed to the departed waiter
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
  }());
}

TEST(Mutex, ExcludesAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  asio::io_context ioc(4);
  Mutex mutex;
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  run(
      ioc,
      [](asio::io_context& ioc, Mutex& mutex, int& counter, std::atomic<int>& inside,
         std::atomic<bool>& overlap) -> asio::awaitable<void> {
        for (int t = 0; t < kTasks; ++t) {
          // Separate strands let the tasks run in parallel; on a single strand an overlap could
          // hardly show.
          asio::co_spawn(
              asio::make_strand(ioc),
              [](Mutex& mutex, int& counter, std::atomic<int>& inside,
                 std::atomic<bool>& overlap) -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                  auto guard = co_await mutex.lock();
                  if (++inside > 1) overlap = true;
                  int seen = counter;
                  // Suspends between reading and writing the counter in rounds 0, 16, up to 192,
                  // so the lock is also held across waits.
                  if (i % 16 == 0) co_await sleep_for(0ms);
                  counter = seen + 1;
                  --inside;
                }
              }(mutex, counter, inside, overlap),
              asio::detached);
        }
        // The tasks are not awaited here, so the checks below depend on `run` returning only after
        // they have ended.
        co_return;
      }(ioc, mutex, counter, inside, overlap),
      4);
  EXPECT_FALSE(overlap.load());
  // 8 tasks of 200 rounds give 1600; two holders reading the same `seen` would leave less.
  EXPECT_EQ(counter, kTasks * kRounds);
}

}  // namespace
}  // namespace support::async
