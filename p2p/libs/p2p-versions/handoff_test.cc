// The hand-over queue: bounded by bytes as well as by count, a single large
// value still passing alone, and both ends telling each other that they are
// done, with coroutines on one side and threads on the other.
#include "p2p-versions/handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace qiv_p2p_versions {
namespace {

using Queue = Handoff<std::string>;
std::size_t length(const std::string& s) {
  return s.size();
}

// Starts put_async of `value` on `io`; `done` is set with its outcome.
void put_later(boost::asio::io_context& io, const std::shared_ptr<Queue>& q, std::string value,
               std::optional<bool>& done) {
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<Queue> q, std::string v,
         std::optional<bool>& out) -> boost::asio::awaitable<void> {
        out = co_await q->put_async(std::move(v));
      }(q, std::move(value), done),
      boost::asio::detached);
}

// Runs what is ready; the context may have run out of work since.
void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Handoff, BytesBoundWhatWaitsAndOneLargeValuePassesAlone) {
  boost::asio::io_context io;
  auto q = Queue::make(16, 100, length);
  std::optional<bool> first, second, third, large;
  put_later(io, q, std::string(40, 'a'), first);
  put_later(io, q, std::string(40, 'b'), second);
  put_later(io, q, std::string(40, 'c'), third);
  settle(io);
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
  EXPECT_EQ(third, std::nullopt) << "120 bytes would be over the 100 allowed";

  EXPECT_EQ(q->take(), std::string(40, 'a'));
  settle(io);
  EXPECT_EQ(third, true);
  put_later(io, q, std::string(500, 'L'), large);
  settle(io);
  EXPECT_EQ(large, std::nullopt);
  EXPECT_EQ(q->take(), std::string(40, 'b'));
  settle(io);
  EXPECT_EQ(large, std::nullopt) << "a large value waits for an empty queue";
  EXPECT_EQ(q->take(), std::string(40, 'c'));
  settle(io);
  EXPECT_EQ(large, true);

  std::optional<bool> after;
  put_later(io, q, "x", after);
  settle(io);
  EXPECT_EQ(after, std::nullopt) << "the large value fills the queue alone";
  EXPECT_EQ(q->take()->size(), 500u);
  settle(io);
  EXPECT_EQ(after, true);
}

TEST(Handoff, CountBoundsToo) {
  boost::asio::io_context io;
  auto q = Queue::make(2, Queue::kNoLimit, length);
  std::optional<bool> a, b, c;
  put_later(io, q, "a", a);
  put_later(io, q, "b", b);
  put_later(io, q, "c", c);
  settle(io);
  EXPECT_EQ(c, std::nullopt);
  EXPECT_EQ(q->take(), "a");
  settle(io);
  EXPECT_EQ(c, true);
}

TEST(Handoff, EndsReachTheOtherSide) {
  // A consumer that leaves releases a producer thread waiting for room.
  auto q = Queue::make(1, Queue::kNoLimit, length);
  ASSERT_TRUE(q->put("first"));
  bool put_second = true;
  std::thread producer([&] { put_second = q->put("second"); });
  boost::asio::io_context io;
  std::optional<std::string> taken;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        taken = co_await q->take_async();
        q->leave();
      },
      boost::asio::detached);
  io.run();
  producer.join();
  EXPECT_EQ(taken, "first");
  // Either the second value went in before the leave and was dropped with
  // it, or the put was refused; never a put that hangs.
  EXPECT_FALSE(q->put("third"));

  // A producer that closes lets the consumer drain, then end.
  auto r = Queue::make(4, Queue::kNoLimit, length);
  ASSERT_TRUE(r->put("one"));
  r->close();
  std::vector<std::optional<std::string>> got;
  boost::asio::io_context io2;
  boost::asio::co_spawn(
      io2,
      [&]() -> boost::asio::awaitable<void> {
        got.push_back(co_await r->take_async());
        got.push_back(co_await r->take_async());
      },
      boost::asio::detached);
  io2.run();
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"one", std::nullopt}));
  EXPECT_EQ(r->take(), std::nullopt);
  (void)put_second;
}

}  // namespace
}  // namespace qiv_p2p_versions
