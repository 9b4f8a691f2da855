// The page listener's loop on a listener of the test's own: at the
// descriptor limit it pauses rather than spins, and takes the waiting
// connection once descriptors are free again; time-outs before a head are
// told together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/stamp.h"
#include "base/http_head.h"
#include "host/hall.h"
#include "host/page_http.h"
#include "host/page_reply.h"
#include "support/testing/stream_socket.h"

namespace qiv_p2p::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(PageListener, PausesAtTheDescriptorLimitAndThenTakesTheConnection) {
  asio::io_context ioc;
  auto hall = std::make_shared<Hall>("alpha", std::array<std::uint8_t, 32>{});
  asio::ip::tcp::acceptor listener(ioc, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  asio::co_spawn(ioc, accept_pages(hall, listener), asio::detached);
  std::thread runner([&] { ioc.run(); });
  // The runner's first turn done before descriptors run out: the
  // sanitizer checks a type's first virtual call through a pipe, which it
  // can't open there, and a busy machine may start the runner late.
  std::promise<void> turned;
  asio::post(ioc, [&] { turned.set_value(); });
  turned.get_future().wait();

  // The client's thread first: starting a thread may need a descriptor.
  std::atomic<bool> go{false}, connecting{false};
  std::string answer;
  std::thread client([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    connecting = true;
    answer = support::testing::exchange_on_loopback(port, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  // What the listener does at the limit done once beforehand: the
  // sanitizer's first check of a type reads a file, which it can't there.
  const std::string line =
      fmt::format("can't take a connection now ({}; {} time{}); trying again",
                  boost::system::error_code(EMFILE, boost::system::system_category()).message(),
                  std::uint64_t{1}, "");
  fmt::print(stderr, "{} host page: {} (warming up)\n", qiv_p2p_base::stamp::stamp(), line);
  // Every descriptor taken but the one the client's socket needs.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_FALSE(held.empty());
  ::close(held.back());
  held.pop_back();
  go = true;
  while (!connecting) std::this_thread::sleep_for(1ms);
  // The connection waits in the backlog while every accept fails; a loop
  // that tried again at once would burn this whole second.
  const double before = cpu_seconds();
  std::this_thread::sleep_for(1s);
  const double spent = cpu_seconds() - before;
  // Descriptors back before any check: a failing one needs some to report.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(spent, 0.3) << "the listener spun";
  client.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;

  asio::post(ioc, [&] { listener.close(); });
  runner.join();
}

TEST(PageListener, RefusedRequestsAreToldTogether) {
  asio::io_context ioc;
  auto hall = std::make_shared<Hall>("alpha", std::array<std::uint8_t, 32>{});
  asio::ip::tcp::acceptor listener(ioc, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  asio::co_spawn(ioc, accept_pages(hall, listener), asio::detached);
  std::thread runner([&] { ioc.run(); });
  ::testing::internal::CaptureStderr();
  // A control character in a field: each head refused, each connection
  // closed once the refusal is told or counted.
  for (int i = 0; i < 200; ++i)
    (void)support::testing::exchange_on_loopback(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX: a\x01\r\n\r\n");
  const std::string told = ::testing::internal::GetCapturedStderr();
  asio::post(ioc, [&] { listener.close(); });
  runner.join();
  std::size_t lines = 0;
  for (std::size_t at = told.find("host page: "); at != std::string::npos; at = told.find("host page: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << told;
  EXPECT_NE(told.find("control character"), std::string::npos) << told;
}

TEST(PageListener, ABodyMustComeWithinItsTime) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor listener(ioc, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  std::optional<support::Result<std::string>> read;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await listener.async_accept(asio::use_awaitable);
        auto head = co_await qiv_p2p_base::http::read_head(socket, page_head_limits());
        if (!head || !*head) co_return;
        read = co_await read_body(socket, **head, 1 << 20, 4096, {.grace = 300ms, .bytes_per_second = 1000});
      },
      asio::detached);
  std::thread runner([&] { ioc.run(); });
  int fd = support::testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(support::testing::send_whole(fd, "POST /api/say HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 100000\r\n\r\n"));
  // A byte every 50 ms: far below the rate the body's time allows.
  const auto began = Clock::now();
  while (Clock::now() - began < 20s && support::testing::send_whole(fd, "x")) {
    std::this_thread::sleep_for(50ms);
    if (ioc.stopped()) break;
  }
  ::close(fd);
  runner.join();
  ASSERT_TRUE(read.has_value()) << "the body's read never ended";
  ASSERT_FALSE(*read);
  EXPECT_TRUE(read->error().is(support::CommonError::TimedOut)) << read->error().to_string();
  EXPECT_LT(Clock::now() - began, 20s);
}

TEST(PageListener, LikeEventsAreToldAtMostOnceAMinuteWithTheirCount) {
  QuietCount count;
  const auto start = Clock::now();
  EXPECT_EQ(count.note(start), 1u);
  for (int i = 0; i < 2999; ++i) EXPECT_FALSE(count.note(start + std::chrono::milliseconds(i * 10)));
  EXPECT_FALSE(count.note(start + 59s));
  EXPECT_EQ(count.note(start + 61s), 3001u);
  EXPECT_FALSE(count.note(start + 62s));
  EXPECT_EQ(count.note(start + 125s), 2u);
}

}  // namespace
}  // namespace qiv_p2p::host
