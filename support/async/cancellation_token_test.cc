/*
 * Checks that cancellation reaches descendants but not parents, wakes parked waiters and stops a
 * channel receive without losing a value. The first two tests need no event loop, since cancel()
 * marks the whole subtree before it returns. The others await tokens inside coroutines, either on
 * several threads or within one test body.
 */
#include "support/async/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>
#include <vector>

#include "support/async/channel.h"
#include "support/async/testing/run.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using testing::sleep_for;

TEST(CancellationToken, CancelFlowsDownNeverUp) {
  CancellationToken root;
  auto a = root.child();
  auto b = root.child();
  auto a1 = a.child();
  auto copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(a == b);

  a.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_TRUE(a.child().is_cancelled());  // born cancelled

  // The walk meets a, which is already cancelled and returns at once, and still goes on to b.
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  root.cancel();  // twice is harmless
}

TEST(CancellationToken, GrandchildIsReachedThroughADroppedMiddle) {
  CancellationToken root;
  std::optional<CancellationToken> middle = root.child();
  auto leaf = middle->child();
  // The leaf's node holds its parent strongly, so the middle node outlives its last token and the
  // root's weak entry for it stays valid.
  middle.reset();
  // Many short-lived siblings make the parent sweep its list meanwhile.
  for (int i = 0; i < 100; ++i) (void)root.child();
  // Each time eight entries have gathered, child() erases the expired ones. The middle node has
  // not expired, so its entry survives every sweep.
  root.cancel();
  EXPECT_TRUE(leaf.is_cancelled());
}

TEST(CancellationToken, WaitersOnManyThreadsWake) {
  constexpr int kWaiters = 16;
  asio::io_context ioc(4);
  CancellationToken root;
  std::atomic<int> woken{0};
  for (int i = 0; i < kWaiters; ++i) {
    // Half wait on the root, half on their own child of it.
    auto token = i % 2 ? root : root.child();
    // The frame's copy of the token keeps a child's node alive after this iteration; the root
    // refers to it only weakly.
    asio::co_spawn(
        asio::make_strand(ioc),
        [](CancellationToken t, std::atomic<int>& woken) -> asio::awaitable<void> {
          co_await t.cancelled();
          if (t.is_cancelled()) ++woken;
        }(token, woken),
        asio::detached);
  }
  // The delay gives waiters time to park, but the count does not depend on it: cancelled()
  // completes at once on a token that is already cancelled.
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    root.cancel();
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  canceller.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(CancellationToken, RunUntilCancelled) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CancellationToken token;
    auto [tx, rx] = channel<int>(4);

    EXPECT_TRUE(tx.try_send(1));
    {
      auto got = co_await token.run_until_cancelled(rx.recv());
      EXPECT_EQ(got.value(), 1);
    }

    asio::co_spawn(
        ex,
        [](CancellationToken t) -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          t.cancel();
        }(token),
        asio::detached);
    {
      // The channel is empty and tx still exists, so only the cancellation can end this receive.
      auto stopped = co_await token.run_until_cancelled(rx.recv());
      EXPECT_TRUE(!stopped && stopped.error().is(CommonError::Cancelled));
    }
    // The stopped receive took nothing: a value sent now is still there.
    EXPECT_TRUE(tx.try_send(2));
    {
      auto later = co_await rx.recv();
      EXPECT_EQ(later.value(), 2);
    }

    // Already cancelled: the operation is dropped without running.
    bool ran = false;
    auto body = [](bool& ran) -> asio::awaitable<void> {
      ran = true;
      co_return;
    };
    // Calling body only creates a suspended coroutine. Its first statement runs when it is
    // awaited, so ran shows whether that happened.
    auto skipped = co_await token.run_until_cancelled(body(ran));
    EXPECT_TRUE(!skipped && skipped.error().is(CommonError::Cancelled));
    EXPECT_FALSE(ran);
  }());
}

}  // namespace
}  // namespace support::async
