#include "support/async/timeout.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async/testing/run.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using testing::sleep_for;

// Sleeps `d`, or less when cancelled, then gives `outcome` either way: an
// operation that finishes by its own rules rather than failing on cancel.
asio::awaitable<Result<int>> sleep_then(std::chrono::milliseconds d, Result<int> outcome) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return outcome;
}

asio::awaitable<int> plain(int v) {
  co_await sleep_for(1ms);
  co_return v;
}

TEST(Timeout, DeadlineGivesTimedOut) {
  run([]() -> asio::awaitable<void> {
    auto r = co_await timeout(2ms, sleep_for(10s));
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().is(CommonError::TimedOut));
    EXPECT_EQ(r.error().to_string(), "deadline has elapsed");
  }());
}

TEST(Timeout, OperationInTimeKeepsItsResult) {
  run([]() -> asio::awaitable<void> {
    auto ok = co_await timeout(1s, sleep_then(1ms, 4));
    EXPECT_EQ(ok.value(), 4);
    auto failed = co_await timeout(1s, sleep_then(1ms, fail("no route")));
    EXPECT_EQ(failed.error().to_string(), "no route");
    auto value = co_await timeout(1s, plain(6));
    static_assert(std::is_same_v<decltype(value), Result<int>>);
    EXPECT_EQ(value.value(), 6);
    auto done = co_await timeout(1s, sleep_for(1ms));
    static_assert(std::is_same_v<decltype(done), Status>);
    EXPECT_TRUE(done);
    // Ready without waiting at all: the deadline side is cancelled before it
    // ever waited, which must not disturb the caller.
    auto at_once = co_await timeout(1s, []() -> asio::awaitable<int> { co_return 2; }());
    EXPECT_EQ(at_once.value(), 2);
  }());
}

TEST(Timeout, LateSuccessIsKeptLateFailureIsTimedOut) {
  run([]() -> asio::awaitable<void> {
    // Both operations see the cancellation and end at once; one still
    // succeeds, and that value must not be thrown away.
    auto late_ok = co_await timeout(1ms, sleep_then(10s, 8));
    EXPECT_EQ(late_ok.value(), 8);
    auto late_fail = co_await timeout(1ms, sleep_then(10s, fail("gave up")));
    EXPECT_TRUE(!late_fail && late_fail.error().is(CommonError::TimedOut));
  }());
}

TEST(Timeout, CancellingTheCallerGivesCancelled) {
  asio::io_context ioc;
  asio::cancellation_signal signal;
  std::optional<Status> out;
  asio::co_spawn(ioc, timeout(10s, sleep_for(10s)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Status r) {
                   EXPECT_FALSE(e);
                   out = std::move(r);
                 }));
  asio::steady_timer kick(ioc, 2ms);
  kick.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  ioc.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(!*out && out->error().is(CommonError::Cancelled));
}

}  // namespace
}  // namespace support::async
