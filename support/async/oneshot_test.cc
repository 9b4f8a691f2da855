/*
 * Checks the sender and receiver pair through delivery, loss of either end, reuse and a timed-out
 * wait. Cases that await recv run inside a coroutine; the others call send, try_recv and is_closed
 * directly, since none of these suspends.
 */
#include "support/async/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <thread>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;

TEST(Oneshot, ReplyCrossesThreads) {
  asio::io_context ioc(2);
  auto got = run(
      ioc,
      [](asio::io_context& ioc) -> asio::awaitable<Result<std::string>> {
        auto [tx, rx] = oneshot<std::string>();
        // The reply comes from a plain thread, not from the io_context.
        std::thread replier([tx = std::move(tx)]() mutable {
          // The delay normally lets recv reach its wait first; a reply sent earlier would be found
          // through sender_done, so the result is the same.
          std::this_thread::sleep_for(2ms);
          EXPECT_TRUE(tx.send(std::string("pong")));
        });
        auto r = co_await rx.recv();
        replier.join();
        (void)ioc;
        co_return r;
      }(ioc),
      2);
  EXPECT_EQ(got.value(), "pong");
}

TEST(Oneshot, DroppedSenderGivesClosed) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot<int>();
    testing::drop_after(ex, std::move(tx), 2ms);
    auto r = co_await rx.recv();
    EXPECT_TRUE(!r && r.error().is(CommonError::Closed));
  }());
}

TEST(Oneshot, SenderLearnsReceiverIsGoneAndKeepsValue) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto value = std::make_unique<int>(3);
  auto sent = tx.send(std::move(value));
  EXPECT_TRUE(!sent && sent.error().is(CommonError::Closed));
  // send moves the value only after it has checked receiver_gone, so the pointer still owns its
  // int.
  ASSERT_NE(value, nullptr);
}

TEST(Oneshot, SendsOnceAndTryRecvSeesEachState) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(rx.try_recv().error().is(ChannelError::Empty));
  EXPECT_TRUE(tx.send(1));
  // The first send moved the sender's state out, so this one fails before it can touch the 1 still
  // stored.
  EXPECT_TRUE(tx.send(2).error().is(CommonError::Closed));  // already used
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(rx.try_recv().error().is(CommonError::Closed));  // taken
}

TEST(Oneshot, CancelledWaitThenValueStillArrives) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    auto early = co_await timeout(2ms, rx.recv());
    EXPECT_TRUE(!early && early.error().is(CommonError::TimedOut));
    // The timed-out recv took nothing and the receiver still exists, so the value is stored and
    // the next recv returns it without waiting.
    EXPECT_TRUE(tx.send(9));
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got.value(), 9);
    }
  }());
}

}  // namespace
}  // namespace support::async
