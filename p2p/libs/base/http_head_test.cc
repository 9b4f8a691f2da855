#include "base/http_head.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/async/testing/run.h"

namespace qiv_p2p_base::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TEST(HttpHead, WordsLinesAndFields) {
  struct Case {
    std::string head;
    std::string method, target, version;
  };
  const std::vector<Case> cases = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a?b=1", "HTTP/1.1"},
      // The words are the whole head's: a lone method lends the next line's word.
      {"GET\r\nHost: x\r\n\r\n", "GET", "Host:", "x"},
      {"GET\t/p\x0bHTTP/1.0\r\n\r\n", "GET", "/p", "HTTP/1.0"},
      {"\r\n\r\n", "", "/", ""},
      {"GET \xff/ HTTP/1.1\r\n\r\n", "GET", "\xef\xbf\xbd/", "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = parse_head(c.head, "rest");
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->version, c.version);
    EXPECT_EQ(head->leftover, "rest");
    EXPECT_EQ(head->bytes, c.head);
  }

  auto head = parse_head("GET / HTTP/1.1\r\nno colon here\nHOST :  127.0.0.1:9 \r\nHost: second\r\nX-Empty:\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->lines, (std::vector<std::string>{"GET / HTTP/1.1", "no colon here", "HOST :  127.0.0.1:9 ",
                                                   "Host: second", "X-Empty:", ""}));
  EXPECT_EQ(head->field("host"), "127.0.0.1:9");
  EXPECT_EQ(head->field("x-empty"), "");
  EXPECT_EQ(head->field("origin"), std::nullopt);
}

TEST(HttpHead, ControlCharactersInHeaderValuesAreRefused) {
  for (const std::string& value : std::vector<std::string>{"a\rb", std::string("a\0b", 3), "a\x1b[2J", "a\x7f"}) {
    SCOPED_TRACE(value);
    auto head = parse_head("GET / HTTP/1.1\r\nX-Name: " + value + "\r\n\r\n");
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().to_string(), "a header value holds a control character");
  }
  // A tab is white space, and the request line is only split, not judged.
  EXPECT_TRUE(parse_head("GET\x0c/ HTTP/1.1\r\nX-Name: a\tb\r\n\r\n"));
}

// Writes `pieces` one by one from a client, optionally closing after them,
// and reads one head on the server side.
support::Result<std::optional<Head>> serve_one(std::vector<std::string> pieces, HeadLimits limits,
                                               bool close_after = true) {
  asio::io_context ioc;
  return support::async::testing::run(
      ioc, [&]() -> asio::awaitable<support::Result<std::optional<Head>>> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // Shared with the writer, which may outlive this frame.
        auto client = std::make_shared<tcp::socket>(executor);
        co_await client->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto server = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(
            executor,
            [client, pieces, close_after]() -> asio::awaitable<void> {
              auto executor = co_await asio::this_coro::executor;
              asio::steady_timer pause(executor);
              for (const auto& piece : pieces) {
                co_await asio::async_write(*client, asio::buffer(piece), kTuple);
                pause.expires_after(std::chrono::milliseconds(20));
                co_await pause.async_wait(kTuple);
              }
              boost::system::error_code ec;
              if (close_after) client->shutdown(tcp::socket::shutdown_send, ec);
            },
            asio::detached);
        auto head = co_await read_head(server, limits);
        client->close();
        co_return head;
      }());
}

TEST(HttpHead, ReadsAcrossPiecesAndKeepsTheBodyStart) {
  auto head = serve_one({"GET /x HTTP/1.1\r\nHost: a\r", "\n\r", "\nbody"}, {});
  ASSERT_TRUE(head) << head.error().to_string();
  ASSERT_TRUE(*head);
  EXPECT_EQ((*head)->target, "/x");
  EXPECT_EQ((*head)->bytes, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  // The body may have come with the head or after it.
  EXPECT_TRUE(std::string_view("body").starts_with((*head)->leftover));

  // A peer gone before the empty line is no error.
  auto gone = serve_one({"GET /x HTTP/1.1\r\n"}, {});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(HttpHead, Limits) {
  // A fixed room: a head of exactly the limit is read, one byte more is not.
  std::string line = "GET / HTTP/1.1\r\nX-Pad: ";
  std::string exact = line + std::string(4096 - line.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(serve_one({exact}, {}).value());
  auto over = serve_one({std::string(4096, 'a')}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "headers too long");

  // Growing room: past 16384 bytes without the empty line it is refused, but
  // the empty line may come in the read that crosses the mark.
  HeadLimits grow{.bytes = 16385, .read = 4096, .fixed_room = false};
  std::string big = line + std::string(16384 - line.size(), 'a');
  auto crossing = serve_one({big, "\r\n\r\n"}, grow);
  ASSERT_TRUE(crossing) << crossing.error().to_string();
  EXPECT_TRUE(*crossing);
  auto too_long = serve_one({big, "a"}, grow);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "headers too long");

  // A silent client is let go at the time limit.
  HeadLimits quick{.time = std::chrono::milliseconds(200)};
  auto silent = serve_one({"GET"}, quick, false);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "timed out reading the request head");
}

}  // namespace
}  // namespace qiv_p2p_base::http
