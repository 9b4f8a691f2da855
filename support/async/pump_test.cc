#include "support/async/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/async/channel.h"
#include "support/async/testing/run.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run;

// A source over a queue that counts how often the pump asked it for a value
// and how many copies of it are alive (the pump's own included).
struct Counted {
  std::shared_ptr<Receiver<int>> rx;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  struct Source {
    std::shared_ptr<Receiver<int>> rx;
    std::shared_ptr<int> calls;
    std::shared_ptr<int> life;
    asio::awaitable<Result<int>> operator()() {
      ++*calls;
      return rx->recv();
    }
  };
  Source source() const { return Source{rx, calls, alive}; }
  long copies() const { return alive.use_count() - 1; }
};

std::pair<Sender<int>, Counted> counted(std::size_t capacity = 8) {
  auto [tx, rx] = channel<int>(capacity);
  return {std::move(tx), Counted{std::make_shared<Receiver<int>>(std::move(rx))}};
}

// The loop's side: sleeps on `wake` until `done` holds. Every step there is
// rung: a sleep that lasts to its deadline fails the test.
template <class F>
asio::awaitable<void> until(const std::shared_ptr<Wake>& wake, F done) {
  while (!done()) {
    const auto at = Clock::now() + 5s;
    co_await wake->sleep_until(at);
    if (Clock::now() >= at) {
      ADD_FAILURE() << "the wake was not rung";
      co_return;
    }
  }
}

// Lets what is queued on the loop's context run (steps that ring nobody).
asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
}

TEST(Wake, ARingWhileNobodySleepsEndsOnlyTheNextSleep) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = Wake::make(ex);
    wake->notify();
    wake->notify();  // rings before the loop looks are one
    const auto bound = Clock::now() + 5s;
    co_await wake->sleep_until(bound);
    EXPECT_LT(Clock::now(), bound);
    const auto at = Clock::now() + 20ms;
    co_await wake->sleep_until(at);
    EXPECT_GE(Clock::now(), at);
  }());
}

TEST(Wake, RingsFromAnotherThreadAreNeverLost) {
  // A producer on another thread queues values and rings after each; the
  // loop drains the queue and sleeps. A ring lost between the loop's last
  // look and its sleep would leave it waiting for its deadline.
  constexpr int kValues = 2000;
  asio::io_context ioc;
  auto [tx, rx] = channel<int>(kValues);
  int deadlines = 0;
  run(ioc, [](Receiver<int> rx, Sender<int> tx, int& deadlines) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = Wake::make(ex);
    std::thread producer([&tx, wake] {
      for (int i = 0; i < kValues; ++i) {
        (void)tx.try_send(i);
        wake->notify();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
    int got = 0;
    while (got < kValues) {
      while (rx.try_recv()) ++got;
      if (got == kValues) break;
      const auto at = Clock::now() + 2s;
      co_await wake->sleep_until(at);
      if (Clock::now() >= at) ++deadlines;
    }
    producer.join();
  }(std::move(rx), std::move(tx), deadlines));
  EXPECT_EQ(deadlines, 0);
}

TEST(Pump, HandsOverOneValueAtATimeInOrder) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = Wake::make(ex);
    auto [tx, c] = counted();
    auto pump = start_pump<Result<int>>(ex, wake, c.source());
    for (int i = 1; i <= 3; ++i) (void)tx.try_send(i);
    for (int i = 1; i <= 3; ++i) {
      co_await until(wake, [&] { return pump.ready(); });
      co_await settle();
      // The pump waits for the loop: it asked its source once per value.
      EXPECT_EQ(*c.calls, i);
      auto v = pump.take();
      CO_ASSERT_TRUE(v && *v);
      EXPECT_EQ(**v, i);
      EXPECT_FALSE(pump.take());
    }
    // The queue's end is a value like any other; the pump goes on.
    { auto gone = std::move(tx); }
    co_await until(wake, [&] { return pump.ready(); });
    auto end = pump.take();
    CO_ASSERT_TRUE(end && !*end);
    EXPECT_TRUE((*end).error().is(CommonError::Closed));
    EXPECT_FALSE(pump.ended());
  }());
}

TEST(Pump, ASourceThatEndsEndsItsPumpAndRings) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = Wake::make(ex);
    auto pump = start_pump<int>(ex, wake, [n = 0]() mutable -> asio::awaitable<std::optional<int>> {
      if (n == 2) co_return std::nullopt;
      co_return ++n;
    });
    std::vector<int> got;
    co_await until(wake, [&] {
      if (auto v = pump.take()) got.push_back(*v);
      return pump.done();
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(pump.ended());
    EXPECT_FALSE(pump.ready());
  }());
}

TEST(Pump, AStopEndsThePumpWhereverItWaits) {
  // Where the pump is when the loop stops it: blocked on its source,
  // holding a value nobody took, or woken by its source in the very turn of
  // the stop. Each time the pump hands out nothing more, asks its source
  // nothing more, and is over.
  enum class At { Source, Kept, Delivering };
  for (At at : {At::Source, At::Kept, At::Delivering}) {
    SCOPED_TRACE(static_cast<int>(at));
    run([](At at) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto wake = Wake::make(ex);
      auto [tx, c] = counted();
      auto pump = start_pump<Result<int>>(ex, wake, c.source());
      co_await settle();
      CO_ASSERT_TRUE(*c.calls == 1);
      if (at == At::Kept) {
        (void)tx.try_send(1);
        co_await until(wake, [&] { return pump.ready(); });
      }
      if (at == At::Delivering) (void)tx.try_send(1);  // the pump's wait ends, not yet seen
      const int calls = *c.calls;
      pump.stop();
      EXPECT_FALSE(pump.ready());
      EXPECT_FALSE(pump.take());
      co_await until(wake, [&] { return pump.done(); });
      co_await settle();
      EXPECT_EQ(*c.calls, calls);
      EXPECT_FALSE(pump.take());
      // A pump cancelled on its source took nothing from it.
      if (at == At::Source) {
        (void)tx.try_send(2);
        auto left = c.rx->try_recv();
        CO_ASSERT_TRUE(left);
        EXPECT_EQ(*left, 2);
      }
      // The pump let go of its source.
      EXPECT_EQ(c.copies(), 0);
    }(at));
  }
}

TEST(Pump, DroppingTheHandleStopsThePump) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = Wake::make(ex);
    auto [tx, c] = counted();
    std::optional<Pump<Result<int>>> pump = start_pump<Result<int>>(ex, wake, c.source());
    co_await settle();
    CO_ASSERT_TRUE(*c.calls == 1);
    Pump<Result<int>> moved = std::move(*pump);
    pump.reset();  // a moved-from handle stops nothing
    EXPECT_FALSE(moved.done());
    moved = Pump<Result<int>>();  // replacing stops the old pump
    co_await until(wake, [&] { return c.copies() == 0; });
    EXPECT_FALSE(moved.ready());
  }());
}

TEST(Pumps, StopAllReturnsOnceEveryPumpIsOver) {
  // The sources may use what the loop owns: after stop_all none of them runs.
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = Wake::make(ex);
    auto [tx1, blocked] = counted();
    auto [tx2, kept] = counted();
    CancellationToken token;
    Pumps pumps(ex, wake);
    auto p1 = pumps.start<Result<int>>(blocked.source());
    auto p2 = pumps.start<Result<int>>(kept.source());
    auto p3 = pumps.start<bool>(once_cancelled(token));
    (void)tx2.try_send(7);
    co_await until(wake, [&] { return pumps.any_ready(); });
    EXPECT_TRUE(p2.ready());
    co_await pumps.stop_all();
    EXPECT_TRUE(p1.done() && p2.done() && p3.done());
    EXPECT_FALSE(pumps.any_ready());
    EXPECT_EQ(blocked.copies(), 0);
    EXPECT_EQ(kept.copies(), 0);
  }());
}

TEST(Pump, OnceCancelledRingsAtTheCancellationAndThenEnds) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = Wake::make(ex);
    CancellationToken token;
    auto pump = start_pump<bool>(ex, wake, once_cancelled(token));
    asio::post(ex, [token] { token.cancel(); });
    co_await until(wake, [&] { return pump.ready(); });
    EXPECT_TRUE(pump.take());
    co_await until(wake, [&] { return pump.done(); });
    EXPECT_TRUE(pump.ended());
  }());
}

}  // namespace
}  // namespace support::async
