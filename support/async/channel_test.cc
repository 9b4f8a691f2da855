/*
 * Exercises channels through closing, full buffers, sender fairness, permits, cancellation and
 * several threads. Most bodies are coroutines handed to `run`, and these use CO_ASSERT_TRUE
 * because gtest's ASSERT macros contain a plain `return`, which a coroutine cannot have. A sender
 * or receiver is ended on purpose by moving it into a variable of a small block, whose closing
 * brace destroys it. Short sleeps let a spawned coroutine reach its wait before the next step
 * runs.
 */
#include "support/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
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

TEST(Channel, ClosesWhenLastSenderGoesAfterDraining) {
  auto got = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto [tx, rx] = channel<std::string>(4);
    {
      // A second sender on the same channel: closing has to wait for both to go, not just for the
      // first.
      auto tx2 = tx;
      {
        auto got = co_await tx.send("a");
        EXPECT_TRUE(got);
      }
      {
        auto got = co_await tx2.send("b");
        EXPECT_TRUE(got);
      }
      // Brings the original sender into this block, so `moved` and `tx2` both die at the brace and
      // no sender is left before the first receive.
      auto moved = std::move(tx);
    }
    std::vector<std::string> out;
    // Expected passes: "a", "b", then Closed. An error on the first pass would mean that closing
    // threw away buffered values.
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        EXPECT_TRUE(r.error().is(CommonError::Closed)) << r.error().to_string();
        EXPECT_EQ(r.error().to_string(), "channel closed");
        break;
      }
      out.push_back(*r);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, ReceiverWaitingIsWokenByLastSenderDrop) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    // The sender has to outlive the start of the receive below, so that the receiver is already
    // parked when the drop happens.
    testing::drop_after(ex, std::move(tx), 5ms);
    auto r = co_await rx.recv();
    EXPECT_TRUE(!r && r.error().is(CommonError::Closed));
  }());
}

TEST(Channel, SendersLearnTheReceiverIsGone) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    {
      auto got = co_await tx.send(1);  // fills the only slot
      EXPECT_TRUE(got);
    }
    // Stays empty while the spawned send is pending, which tells "still waiting" apart from
    // "finished with an error". Shared ownership lets the detached coroutine write it
    // independently of this frame.
    auto waiting = std::make_shared<std::optional<Status>>();
    asio::co_spawn(
        ex,
        [](Sender<int> tx, std::shared_ptr<std::optional<Status>> out) -> asio::awaitable<void> {
          *out = co_await tx.send(2);  // waits for room that never comes
        }(tx, waiting),
        asio::detached);
    // Without this pause the next check could pass merely because the spawned coroutine had not
    // started yet.
    co_await sleep_for(2ms);
    EXPECT_FALSE(waiting->has_value());
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    co_await sleep_for(2ms);
    CO_ASSERT_TRUE(waiting->has_value());
    EXPECT_TRUE(!**waiting && (*waiting)->error().is(CommonError::Closed));
    EXPECT_TRUE(tx.is_closed());
    auto again = co_await tx.send(3);
    EXPECT_TRUE(!again && again.error().is(CommonError::Closed));
    // Closed is expected rather than Full, although value 1 was never received: a missing receiver
    // outranks a full buffer.
    EXPECT_TRUE(tx.try_send(4).error().is(CommonError::Closed));
  }());
}

TEST(Channel, ClosedReceiverStillDrainsBuffer) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // `tx` stays alive to the end of the test, so the final Closed comes from this call and not
    // from losing the last sender.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(tx.try_send(3).error().is(CommonError::Closed));
    auto a = co_await rx.recv();
    // The non-waiting receive must drain a closed channel too, so the two kinds are mixed here.
    auto b = rx.try_recv();
    auto end = co_await rx.recv();
    EXPECT_EQ(a.value(), 1);
    EXPECT_EQ(b.value(), 2);
    EXPECT_TRUE(!end && end.error().is(CommonError::Closed));
  }());
}

TEST(Channel, TrySendKeepsTheValueWhenRefused) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  // Empty and not Closed, because a sender still exists.
  EXPECT_TRUE(rx.try_recv().error().is(ChannelError::Empty));
  EXPECT_TRUE(tx.try_send(std::move(first)));
  // A value that was taken leaves the caller's pointer null; the refused `second` below must stay
  // intact despite the std::move.
  EXPECT_EQ(first, nullptr);
  auto full = tx.try_send(std::move(second));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ChannelError::Full));
  EXPECT_EQ(full.error().to_string(), "channel full");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(*rx.try_recv().value(), 1);
  // The same pointer can be offered again once the receive above has freed the slot.
  EXPECT_TRUE(tx.try_send(std::move(second)));
}

TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    // Fills the only slot, so the four senders spawned below have to wait.
    EXPECT_TRUE(tx.try_send(0));
    for (int i = 1; i <= 4; ++i) {
      // The lambda captures nothing and gets `tx` and `i` by value: parameters are stored in the
      // coroutine frame, while captures would die with the temporary lambda.
      asio::co_spawn(
          ex,
          [](Sender<int> tx, int v) -> asio::awaitable<void> { (void)co_await tx.send(v); }(tx, i),
          asio::detached);
      co_await sleep_for(1ms);  // each sender parks before the next starts
    }
    // A newcomer may not overtake the parked senders even when a slot frees.
    std::vector<int> out;
    auto first = co_await rx.recv();
    out.push_back(*first);
    // Receiving 0 frees the slot, but it is owed to the sender of 1, so 99 is refused as Full.
    EXPECT_TRUE(tx.try_send(99).error().is(ChannelError::Full));
    { auto drop = std::move(tx); }
    // The parked coroutines own copies of the sender, so dropping `tx` does not close the channel
    // before 1 to 4 have arrived.
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) break;
      out.push_back(*r);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, WeakSenderDoesNotKeepChannelOpen) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(2);
    auto weak = tx.downgrade();
    {
      // While `up` lives it is a full sender; it has to go at the end of this block for the later
      // drop of `tx` to be the last one.
      auto up = weak.upgrade();
      CO_ASSERT_TRUE(up.has_value());
      EXPECT_TRUE(up->same_channel(tx));
      EXPECT_TRUE(up->try_send(7));
    }
    { auto drop = std::move(tx); }
    // Upgrading fails once no sender is left, even though 7 is still buffered and the receiver
    // exists.
    EXPECT_FALSE(weak.upgrade().has_value());
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got.value(), 7);
    }
    auto end = co_await rx.recv();
    EXPECT_TRUE(!end && end.error().is(CommonError::Closed));
  }());
}

TEST(Channel, PermitHoldsASlotAndOutlivesReceiverClose) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    auto permit = co_await tx.reserve();
    CO_ASSERT_TRUE(permit);
    // Nothing is buffered yet, but the permit already uses up the capacity of 1.
    EXPECT_TRUE(tx.try_send(1).error().is(ChannelError::Full));
    EXPECT_TRUE(tx.try_reserve().error().is(ChannelError::Full));
    { auto unused = tx.try_reserve(); }
    {
      auto p2 = std::move(*permit);  // dropped unused: the slot comes back
    }
    // Needs the single slot back: a refused try_reserve that kept a slot, or a dropped permit that
    // did not return it, would show here.
    auto p3 = tx.try_reserve();
    CO_ASSERT_TRUE(p3);
    rx.close();
    { auto drop = std::move(tx); }
    // The permit was taken before the close: its value still arrives, and
    // the receiver waits for it rather than reporting Closed.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](Permit<int> p) -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          // Sending consumes the permit, hence the call on an rvalue: one permit carries one
          // value.
          std::move(p).send(5);
        }(std::move(*p3)),
        asio::detached);
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got.value(), 5);
    }
    // With the permit used and no sender left, nothing more can arrive, so the wait ends.
    auto end = co_await rx.recv();
    EXPECT_TRUE(!end && end.error().is(CommonError::Closed));
  }());
}

TEST(Channel, CancelledWaitsTakeNothing) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    // The abandoned receive must not stay queued, or it could swallow the 1 sent next.
    auto nothing = co_await timeout(2ms, rx.recv());
    EXPECT_TRUE(!nothing && nothing.error().is(CommonError::TimedOut));
    EXPECT_TRUE(tx.try_send(1));
    // The slot is taken by 1, so this send can only wait until the time limit ends it.
    auto blocked = co_await timeout(2ms, tx.send(2));
    EXPECT_TRUE(!blocked && blocked.error().is(CommonError::TimedOut));
    // The cancelled send left no reservation behind: after one receive there
    // is room again, and nothing but the first value was queued.
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got.value(), 1);
    }
    EXPECT_TRUE(rx.try_recv().error().is(ChannelError::Empty));
    EXPECT_TRUE(tx.try_send(3));
    {
      auto got = co_await rx.recv();
      EXPECT_EQ(got.value(), 3);
    }
  }());
}

TEST(Channel, ManyProducersOnManyThreads) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  asio::io_context ioc(4);
  // The context is passed as a parameter, not captured, so the coroutine does not depend on the
  // lambda object.
  auto total = run(
      ioc,
      [](asio::io_context& ioc) -> asio::awaitable<long> {
        auto [tx, rx] = channel<int>(8);
        for (int p = 0; p < kProducers; ++p) {
          // A strand per producer keeps its own steps in sequence while different producers run in
          // parallel on the four threads.
          asio::co_spawn(
              asio::make_strand(ioc),
              [](Sender<int> tx) -> asio::awaitable<void> {
                for (int i = 1; i <= kEach; ++i) {
                  // Odd values use send and even ones reserve a permit first, so both paths
                  // compete for the same 8 slots.
                  if (i % 2) {
                    {
                      auto got = co_await tx.send(i);
                      EXPECT_TRUE(got);
                    }
                  } else {
                    auto permit = co_await tx.reserve();
                    EXPECT_TRUE(permit);
                    std::move(*permit).send(i);
                  }
                }
              }(tx),
              asio::detached);
        }
        { auto drop = std::move(tx); }
        long sum = 0;
        int count = 0;
        // Ends once the producers' sender copies are gone, so the loop also serves as the join.
        for (;;) {
          auto r = co_await rx.recv();
          if (!r) break;
          sum += *r;
          ++count;
        }
        EXPECT_EQ(count, kProducers * kEach);
        co_return sum;
      }(ioc),
      4);
  // Each producer sends 1 to 2000, which adds up to 2001000; four give 8004000. The count alone
  // would miss one value lost and another doubled.
  EXPECT_EQ(total, long{kProducers} * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace support::async
