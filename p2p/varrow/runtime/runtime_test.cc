/*
 * Checks task numbering, cancellation, refusal of work after closing, timer resets and socket
 * wrapping against a real io_context. Nothing runs at the moment of spawning: the tests spawn
 * first, then drive the context for a few milliseconds and look at the effects. Plain locals such
 * as the log can be shared with the tasks because the context runs on the test's own thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include "varrow/runtime/runtime.h"

namespace varrow::runtime {
namespace {

namespace asio = boost::asio;

boost::asio::awaitable<void> record(std::vector<int>* log, int v) {
  log->push_back(v);
  co_return;
}

// The one-hour timer outlasts every run in these tests, so only cancellation can end this body.
// The flag shows that it really began.
boost::asio::awaitable<void> forever(asio::any_io_executor ex, bool* started) {
  *started = true;
  asio::steady_timer t(ex, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Runtime, TaskNumbersAndCancellation) {
  asio::io_context io;
  Runtime rt(SecretKey::generate().public_key(), io.get_executor());
  std::vector<int> log;
  EXPECT_EQ(rt.task_counter(), 0u);
  rt.spawn(record(&log, 1));
  EXPECT_EQ(rt.task_counter(), 1u);
  bool started = false;
  rt.spawn(forever(io.get_executor(), &started));
  EXPECT_EQ(rt.task_counter(), 2u);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log, std::vector<int>{1});
  EXPECT_TRUE(started);
  // The recording task has finished and left the tracker, so the one remaining is the suspended
  // body.
  EXPECT_EQ(rt.tasks().size(), 1u);
  // A body that never ends stops when the token is cancelled.
  rt.cancel().cancel();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rt.tasks().size(), 0u);
}

TEST(Runtime, CancelledOrClosedRuntimeRunsNothing) {
  asio::io_context io;
  Runtime rt(SecretKey::generate().public_key(), io.get_executor());
  std::vector<int> log;
  rt.cancel().cancel();
  rt.spawn(record(&log, 1));  // before the tracker closed: counted, never polled
  EXPECT_EQ(rt.task_counter(), 1u);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log.empty());
  // Closed only after the first spawn, so the test covers both paths: an accepted but cancelled
  // task raises the counter to 1, a refused one leaves it there.
  rt.tasks().close();
  rt.spawn(record(&log, 2));  // after: dropped, the counter stays
  EXPECT_EQ(rt.task_counter(), 1u);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(log.empty());
  EXPECT_NE(rt.debug().find("task_counter: 1"), std::string::npos);
}

TEST(Runtime, TimerResetAndSocketWrap) {
  asio::io_context io;
  Runtime rt(SecretKey::generate().public_key(), io.get_executor());
  auto timer = rt.new_timer(rt.now() + std::chrono::hours(1));
  bool fired = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await timer->wait();
    fired = true;
  }, asio::detached);
  // The pending timer keeps the context from running out of work, so it can be run again below
  // without a restart.
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fired);
  timer->reset(rt.now() + std::chrono::milliseconds(5));
  // The reset aborts the one-hour wait, and wait() must rearm itself for the 5 ms deadline within
  // this run.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fired);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto s = rt.wrap_udp_socket(fd, false);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->is_open());
  // An invalid descriptor makes assign fail, which must come back as an error result.
  EXPECT_FALSE(rt.wrap_udp_socket(-1, false));
}

}  // namespace
}  // namespace varrow::runtime
