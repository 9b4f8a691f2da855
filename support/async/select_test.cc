/*
 * Exercises select over channel receives, and a sender's wait for its receiver to go. Each test
 * runs one coroutine through run; where something must happen during a wait, a detached coroutine
 * is spawned on the same executor to send or to drop an end. The select tests check both the
 * winning slot and what the cancelled side reports or leaves behind.
 */
#include "support/async/select.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "support/async/channel.h"
#include "support/async/testing/run.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using testing::run;
using testing::sleep_for;

TEST(Select, FirstReadyWinsAndTheOtherIsCancelledWithoutLoss) {
  run([]() -> asio::awaitable<void> {
    auto [atx, arx] = channel<int>(4);
    auto [btx, brx] = channel<int>(4);
    (void)atx.try_send(1);
    auto [a, b] = co_await select(arx.recv(), brx.recv());
    CO_ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ(**a, 1);
    // The other side reports its cancellation as a value, having taken nothing.
    CO_ASSERT_TRUE(b && !b->has_value());
    EXPECT_TRUE(b->error().is(CommonError::Cancelled));
    (void)btx.try_send(2);
    // The 2 was sent after the cancelled receive ended, so finding it here shows that receive left
    // no waiter behind to swallow it.
    auto got = brx.try_recv();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 2);
  }());
}

TEST(Select, ManyRoundsOverTwoProducersLoseNothing) {
  run([]() -> asio::awaitable<void> {
    auto [atx, arx] = channel<int>(2);
    auto [btx, brx] = channel<int>(2);
    auto ex = co_await asio::this_coro::executor;
    auto produce = [](Sender<int> tx, int base) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) (void)co_await tx.send(base + i);
    };
    // Each coroutine owns its sender as a parameter, so finishing the 200 sends destroys it and
    // closes the channel, which ends the loops below.
    asio::co_spawn(ex, produce(std::move(atx), 0), asio::detached);
    asio::co_spawn(ex, produce(std::move(btx), 1000), asio::detached);
    int sum = 0, count = 0;
    bool a_open = true, b_open = true;
    // Called for both slots each round, because the losing receive may also have completed with a
    // value. An empty slot or a Cancelled error leaves the side open.
    auto take = [&](auto& slot, bool& open) {
      if (!slot) return;
      if (*slot) {
        sum += **slot;
        ++count;
      } else if (slot->error().is(CommonError::Closed)) {
        open = false;
      }
    };
    while (a_open && b_open) {
      auto [a, b] = co_await select(arx.recv(), brx.recv());
      take(a, a_open);
      take(b, b_open);
    }
    while (a_open) {
      auto r = co_await arx.recv();
      if (!r) break;
      sum += *r, ++count;
    }
    while (b_open) {
      auto r = co_await brx.recv();
      if (!r) break;
      sum += *r, ++count;
    }
    EXPECT_EQ(count, 400);
    // Both producers add 0 to 199, 19900 each, and the second adds its base 200 times: 39800 +
    // 200000 = 239800.
    EXPECT_EQ(sum, 199 * 200 / 2 * 2 + 1000 * 200);
  }());
}

TEST(Select, WaitForeverOnlyEndsByCancellation) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    auto ex = co_await asio::this_coro::executor;
    // The sender is a parameter, not a capture: the lambda temporary dies after this statement,
    // while parameters live in the coroutine frame.
    asio::co_spawn(
        ex,
        [](Sender<int> tx) -> asio::awaitable<void> {
          co_await sleep_for(std::chrono::milliseconds(5));
          (void)co_await tx.send(7);
        }(std::move(tx)),
        asio::detached);
    auto [never, got] = co_await select(wait_forever(), rx.recv());
    EXPECT_FALSE(never.has_value());
    CO_ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, 7);
  }());
}

TEST(ChannelClosed, SenderNoticesTheReceiverGoing) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    auto ex = co_await asio::this_coro::executor;
    // Shared so the spawned coroutine can destroy the receiver while this one is suspended in
    // closed().
    auto holder = std::make_shared<std::optional<Receiver<int>>>(std::move(rx));
    asio::co_spawn(
        ex,
        [](std::shared_ptr<std::optional<Receiver<int>>> h) -> asio::awaitable<void> {
          co_await sleep_for(std::chrono::milliseconds(5));
          h->reset();
        }(holder),
        asio::detached);
    EXPECT_FALSE(tx.is_closed());
    auto r = co_await tx.closed();
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(tx.is_closed());
    // Once closed, it answers at once.
    EXPECT_TRUE((co_await tx.closed()).has_value());
  }());
}

}  // namespace
}  // namespace support::async
