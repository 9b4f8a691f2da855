/*
 * Checks what broadcast receivers get: their own positions, lag notices, wake-ups and the final
 * Closed. The tests keep the sender in an optional, because destroying the last handle with
 * reset() is what closes the channel. drain then reads until Closed, so its result can be compared
 * as a whole. The last test sends from a second thread and checks totals that hold for any
 * interleaving.
 */
#include "support/async/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using testing::sleep_for;

using Item = Received<int>;

// Everything a receiver gets until the end, lag notices included.
asio::awaitable<std::vector<Item>> drain(BroadcastReceiver<int>& rx) {
  std::vector<Item> out;
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      // Any other error, such as Cancelled, fails the test but still ends the loop.
      EXPECT_TRUE(r.error().is(CommonError::Closed)) << r.error().to_string();
      break;
    }
    out.push_back(*r);
  }
  co_return out;
}

TEST(Broadcast, EachReceiverReadsAtItsOwnPositionAndEndsAfterDraining) {
  run([]() -> asio::awaitable<void> {
    std::optional<Broadcast<int>> tx(std::in_place, 4);
    EXPECT_EQ(tx->send(0), 0u);  // nobody listens: dropped
    auto a = tx->subscribe();
    EXPECT_EQ(tx->send(1), 1u);
    auto b = tx->subscribe();  // starts after 1
    EXPECT_EQ(tx->send(2), 2u);
    EXPECT_EQ(tx->receiver_count(), 2u);
    {
      auto first = co_await a.recv();
      EXPECT_EQ(std::get<int>(first.value()), 1);
    }
    EXPECT_TRUE(b.try_recv().has_value());
    EXPECT_TRUE(b.try_recv().error().is(ChannelError::Empty));
    EXPECT_EQ(tx->send(3), 2u);
    tx.reset();
    // The dropped 0 took no position, so 1, 2 and 3 sit at positions 0, 1 and 2. By now a has read
    // 1 and b has read 2, which leaves two values for a and one for b.
    auto rest_a = co_await drain(a);
    auto rest_b = co_await drain(b);
    EXPECT_EQ(rest_a, (std::vector<Item>{2, 3}));
    EXPECT_EQ(rest_b, (std::vector<Item>{3}));
  }());
}

TEST(Broadcast, SlowReceiverGetsLagNoticeThenOldestKept) {
  run([]() -> asio::awaitable<void> {
    std::optional<Broadcast<int>> tx(std::in_place, 2);
    auto slow = tx->subscribe();
    // Sends 2, 3 and 4 each evict the oldest value, so head ends at 3 and tail at 5. The receiver
    // still stands at 0 and gets Lagged{3 - 0}, then the values 3 and 4.
    for (int i = 0; i < 5; ++i) tx->send(i);
    tx.reset();
    auto got = co_await drain(slow);
    EXPECT_EQ(got, (std::vector<Item>{Lagged{3}, 3, 4}));
  }());
}

TEST(Broadcast, WaitingReceiverIsWokenBySendAndByClose) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Broadcast<std::string>> tx(std::in_place, 8);
    auto rx = tx->subscribe();
    // The timed-out receive must leave rx usable, as the same receiver goes on to get the value
    // and the close.
    auto idle = co_await timeout(2ms, rx.recv());
    EXPECT_TRUE(!idle && idle.error().is(CommonError::TimedOut));
    asio::co_spawn(
        ex,
        [](Broadcast<std::string> tx) -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          tx.send("opened");
          co_await sleep_for(2ms);
        }(std::move(*tx)),
        asio::detached);
    // The move left an empty handle here, so this reset closes nothing. The channel closes when
    // the coroutine that took the handle ends.
    tx.reset();
    auto event = co_await rx.recv();
    EXPECT_EQ(std::get<std::string>(event.value()), "opened");
    auto end = co_await rx.recv();
    EXPECT_TRUE(!end && end.error().is(CommonError::Closed));
  }());
}

TEST(Broadcast, WeakHandleSubscribesOnlyWhileASenderLives) {
  run([]() -> asio::awaitable<void> {
    std::optional<Broadcast<int>> owner(std::in_place, 8);
    auto weak = owner->downgrade();
    owner->subscribe();  // a receiver that went at once
    std::optional<BroadcastReceiver<int>> rx;
    if (auto tmp = weak.upgrade()) rx.emplace(tmp->subscribe());
    CO_ASSERT_TRUE(rx.has_value());
    owner->send(5);
    owner.reset();
    // A receiver keeps the channel's state alive but not its sending side, so the upgrade fails
    // while rx can still read the buffered 5.
    EXPECT_FALSE(weak.upgrade().has_value());
    auto got = co_await drain(*rx);
    EXPECT_EQ(got, (std::vector<Item>{5}));
  }());
}

TEST(Broadcast, FastSenderOnAnotherThreadLosesNothingUncounted) {
  constexpr int kCount = 20000;
  asio::io_context ioc(2);
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) tx->send(i);
    tx.reset();
  });
  auto got = run(ioc, drain(rx), 2);
  sender.join();
  std::uint64_t values = 0, missed = 0;
  // Starts below the first value, so that 0 passes the strict comparison, which rules out repeats
  // and reordering.
  int last = -1;
  for (auto& item : got) {
    if (auto* lag = std::get_if<Lagged>(&item)) {
      missed += lag->missed;
    } else {
      int v = std::get<int>(item);
      EXPECT_GT(v, last);
      last = v;
      ++values;
    }
  }
  EXPECT_EQ(values + missed, static_cast<std::uint64_t>(kCount));
  // No later send can evict the final value, so it arrives however far the receiver fell behind.
  EXPECT_EQ(last, kCount - 1);
}

}  // namespace
}  // namespace support::async
