/*
 * Exercises spawn_task and JoinSet on real io_contexts, with the test body itself a coroutine on a
 * strand. Results are checked through join and join_next, while the end of an aborted or dropped
 * task shows in a counter that an EndMark raises as its coroutine frame is destroyed. That counter
 * is read only after run returns, because by then the context has no work left.
 */
#include "support/async/task_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "support/async/join_set.h"
#include "support/async/oneshot.h"
#include "support/async/testing/run.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EndMark;
using testing::run;
using testing::sleep_for;

asio::awaitable<int> forever(std::atomic<int>& ended) {
  // Sits in the coroutine frame, so the end is counted even when a cancelled sleep throws past the
  // co_return.
  EndMark mark{&ended};
  co_await sleep_for(10s);
  co_return 0;
}

TEST(TaskHandle, JoinGivesTheFlattenedResult) {
  asio::io_context ioc(3);
  run(
      ioc,
      [](asio::io_context& ioc) -> asio::awaitable<void> {
        auto ex = ioc.get_executor();
        auto value = spawn_task(ex, []() -> asio::awaitable<int> {
          co_await sleep_for(1ms);
          co_return 7;
        }());
        auto failed =
            spawn_task(ex, []() -> asio::awaitable<Result<int>> { co_return fail("refused"); }());
        auto thrown = spawn_task(ex, []() -> asio::awaitable<void> {
          co_await sleep_for(1ms);
          throw std::runtime_error("boom");
        }());
        auto v = co_await value.join();
        EXPECT_EQ(v.value(), 7);
        EXPECT_TRUE(value.is_finished());
        // The first join moved the result out and set taken, so this one does not wait: it finds
        // no result and gives Closed.
        auto again = co_await value.join();
        EXPECT_TRUE(!again && again.error().is(CommonError::Closed));
        auto f = co_await failed.join();
        EXPECT_EQ(f.error().to_string(), "refused");
        auto t = co_await thrown.join();
        static_assert(std::is_same_v<decltype(t), Status>);
        EXPECT_EQ(t.error().to_string(), "task ended with an exception: boom");
      }(ioc),
      3);
}

TEST(TaskHandle, DroppingOrAbortingEndsTheTask) {
  asio::io_context ioc;
  std::atomic<int> ended{0};
  run(ioc, [](asio::io_context& ioc, std::atomic<int>& ended) -> asio::awaitable<void> {
    auto aborted = spawn_task(ioc.get_executor(), forever(ended));
    { auto dropped = spawn_task(ioc.get_executor(), forever(ended)); }
    co_await sleep_for(1ms);
    aborted.abort();
    // abort only posts the cancellation, so this join waits until the task's completion has stored
    // Cancelled.
    auto r = co_await aborted.join();
    EXPECT_TRUE(!r && r.error().is(CommonError::Cancelled));
  }(ioc, ended));
  EXPECT_EQ(ended.load(), 2);  // run() returned: the dropped one ended too
}

TEST(JoinSet, ResultsComeInTheOrderTasksEnd) {
  asio::io_context ioc(2);
  auto order = run(
      ioc,
      [](asio::io_context& ioc) -> asio::awaitable<std::vector<int>> {
        JoinSet<int> set;
        std::vector<OneshotSender<int>> release;
        for (int i = 0; i < 3; ++i) {
          auto [tx, rx] = oneshot<int>();
          release.push_back(std::move(tx));
          // The receiver is a parameter, not a capture, so it moves into the coroutine frame; a
          // capture would die with the temporary closure while the task still waits.
          set.spawn(ioc.get_executor(), [](OneshotReceiver<int> rx) -> asio::awaitable<int> {
            auto v = co_await rx.recv();
            co_return v.value();
          }(std::move(rx)));
        }
        EXPECT_EQ(set.size(), 3u);
        EXPECT_FALSE(set.try_join_next().has_value());
        std::vector<int> order;
        // Each task is released and joined before the next, so the order holds even on two
        // threads: sending to index 2 first ends the task spawned last, and the list reads 2, 0, 1
        // instead of the spawn order 0, 1, 2.
        for (int i : {2, 0, 1}) {
          EXPECT_TRUE(release[i].send(i));
          auto r = co_await set.join_next();
          EXPECT_TRUE(r.has_value());
          if (r) order.push_back(r->value());
        }
        auto none = co_await set.join_next();
        EXPECT_FALSE(none.has_value());
        EXPECT_TRUE(set.empty());
        co_return order;
      }(ioc),
      2);
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

TEST(JoinSet, AbortAllAndDropEndRunningTasks) {
  asio::io_context ioc;
  std::atomic<int> ended{0};
  run(ioc, [](asio::io_context& ioc, std::atomic<int>& ended) -> asio::awaitable<void> {
    JoinSet<int> set;
    set.spawn(ioc.get_executor(), forever(ended));
    set.spawn(ioc.get_executor(), []() -> asio::awaitable<int> { co_return 1; }());
    // Lets the second task end while the first is still in its long sleep; its value must then
    // survive abort_all, giving one value and one cancellation.
    co_await sleep_for(1ms);
    set.abort_all();
    int values = 0, cancelled = 0;
    for (;;) {
      auto r = co_await set.join_next();
      if (!r) break;
      // Two layers: r is empty once no task is left, while *r tells a value from an error.
      if (*r) {
        ++values;
      } else if (r->error().is(CommonError::Cancelled)) {
        ++cancelled;
      }
    }
    EXPECT_EQ(values, 1);
    EXPECT_EQ(cancelled, 1);
    {
      JoinSet<int> dropped;
      dropped.spawn(ioc.get_executor(), forever(ended));
    }
  }(ioc, ended));
  // One mark comes from the aborted task and one from the dropped set's; the task returning 1
  // carries none.
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace support::async
