/*
 * Drives a TaskTracker through closing and waiting, through destruction with tasks stuck in waits,
 * and through aborts across four threads. Most tasks carry an EndMark on an atomic that is
 * compared only after the context has run dry, so a task that never ended would show as a hang.
 * The two tests that stop tasks let them begin first, by running the context for a while or by
 * polling a counter.
 */
#include "support/async/task_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/async/testing/run.h"
#include "support/async/timeout.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EndMark;
using testing::run;
using testing::sleep_for;

asio::awaitable<void> sleeper(std::chrono::milliseconds d, std::atomic<int>& ended) {
  EndMark mark{&ended};
  co_await sleep_for(d);
}

TEST(TaskTracker, WaitEndsOnceClosedAndEmpty) {
  std::atomic<int> ended{0};
  run([](std::atomic<int>& ended) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskTracker tracker;
    for (int i = 1; i <= 3; ++i)
      EXPECT_TRUE(tracker.spawn(ex, sleeper(std::chrono::milliseconds(i), ended)));
    EXPECT_TRUE(tracker.spawn(ex, []() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("task failed");  // logged, still counted out
    }()));
    EXPECT_EQ(tracker.size(), 4u);
    // Not closed yet: wait does not return, even once every task has ended.
    for (int i = 0; i < 5000 && !tracker.empty(); ++i) co_await sleep_for(1ms);
    EXPECT_TRUE(tracker.empty());
    auto early = co_await timeout(2ms, tracker.wait());
    EXPECT_TRUE(!early && early.error().is(CommonError::TimedOut));
    // Having been empty does not close the tracker: it still accepts a task, and the wait below
    // then has a running one to wait for.
    EXPECT_TRUE(tracker.spawn(ex, sleeper(2ms, ended)));
    tracker.close();
    EXPECT_TRUE(tracker.is_closed());
    co_await tracker.wait();
    EXPECT_TRUE(tracker.empty());
    EXPECT_FALSE(tracker.spawn(ex, sleeper(1ms, ended)));  // dropped unstarted
  }(ended));
  // Counts the three sleepers from the loop and the later 2ms one; the throwing task carries no
  // mark.
  EXPECT_EQ(ended.load(), 4);  // the refused task never started
}

TEST(TaskTracker, DestroyingAbortsTasksStuckInWaits) {
  asio::io_context ioc;
  std::atomic<int> ended{0};
  // Nothing is sent on tx and it outlives the tasks, so recv stays pending until the abort.
  auto [tx, rx] = channel<int>(1);
  {
    TaskTracker tracker;
    EXPECT_TRUE(tracker.spawn(ioc.get_executor(), sleeper(10s, ended)));
    EXPECT_TRUE(tracker.spawn(
        ioc.get_executor(), [](Receiver<int> rx, std::atomic<int>& ended) -> asio::awaitable<void> {
          EndMark mark{&ended};
          // A task that ignores the failure of its wait and loops ends at the
          // next wait all the same.
          for (;;) {
            auto r = co_await rx.recv();
            (void)r;
          }
        }(std::move(rx), ended)));
    ioc.run_for(5ms);
    EXPECT_EQ(tracker.size(), 2u);
  }
  auto start = std::chrono::steady_clock::now();
  // The destructor only posted the aborts; they are delivered here. run_for stopped at its time
  // limit with work pending, so the context needs no restart.
  ioc.run();  // returns only once both tasks are gone
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(tx.is_closed());  // the receiver went with its task
}

TEST(TaskTracker, AbortAllAcrossThreadsWithTokens) {
  constexpr int kTasks = 12;
  asio::io_context ioc(4);
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  TaskTracker tracker;
  CancellationToken token;
  for (int i = 0; i < kTasks; ++i) {
    auto body = [](std::atomic<int>& started, std::atomic<int>& ended) -> asio::awaitable<void> {
      ++started;
      EndMark mark{&ended};
      // The loop has no exit of its own: it ends when cancellation makes sleep_for throw.
      for (;;) co_await sleep_for(1ms);
    }(started, ended);
    // Half stop through their token, half through the tracker's abort.
    if (i % 2) {
      EXPECT_TRUE(tracker.spawn(ioc.get_executor(), std::move(body)));
    } else {
      EXPECT_TRUE(tracker.spawn(ioc.get_executor(), token.run_until_cancelled(std::move(body))));
    }
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ioc.run(); });
  EXPECT_TRUE(testing::eventually([&] { return started == kTasks; }));
  EXPECT_EQ(tracker.size(), static_cast<std::size_t>(kTasks));
  token.cancel();
  // The token ends the six tasks with even i; the six with odd i are not tied to it and loop on
  // until abort_all, so the size settles at 12 / 2 = 6.
  EXPECT_TRUE(testing::eventually([&] { return tracker.size() == kTasks / 2; }));
  tracker.abort_all();
  tracker.close();
  // The threads leave run only when no work is left, so a task missed by both ways of stopping
  // would hang the test here.
  for (auto& t : pool) t.join();
  EXPECT_TRUE(tracker.empty());
  EXPECT_EQ(ended.load(), kTasks);
}

}  // namespace
}  // namespace support::async
