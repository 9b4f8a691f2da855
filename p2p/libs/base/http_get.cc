/*
 * Checks a link, sends one GET for it over a fresh TCP connection and hands back what follows the
 * answer's head. An inner coroutine does the network steps and runs under one timeout, so
 * resolving, connecting, writing and reading share the same wait. The answer is gathered whole
 * first and split into status line and body afterwards. Failures come back as Results: what asio
 * throws is caught next to the step that threw it.
 */
#include "base/http_get.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <system_error>

#include "support/async/timeout.h"

namespace qiv_p2p_base::http {

boost::asio::awaitable<support::Result<std::string>> fetch_page(std::string url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) co_return support::fail("only http:// links from a giver's page");
  // The link comes from someone else's message: a space or a line break in it
  // would write lines of its own into the request.
  for (const unsigned char c : url) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and be
    // refused by the first test.
    if (c <= 0x20 || c == 0x7f) co_return support::fail("a giver's link has no spaces or control characters");
  }
  const std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);

  auto executor = co_await boost::asio::this_coro::executor;
  // Captures nothing and takes its strings by value, so they live in the coroutine's own frame
  // across every suspension.
  auto fetching = [](boost::asio::any_io_executor executor, std::string host,
                     std::string target) -> boost::asio::awaitable<support::Result<std::string>> {
    using boost::asio::ip::tcp;
    const auto colon = host.rfind(':');
    // A port is required; none is assumed. A ']' after the last colon means that colon belongs to
    // a bare "[::1]", which has no port either.
    if (colon == std::string::npos || host.find(']', colon) != std::string::npos)
      co_return support::fail(support::Error(std::make_error_code(std::errc::invalid_argument))
                                  .context(fmt::format("can't reach {}", host)));
    std::string name = host.substr(0, colon);
    // "[::1]:80" resolves as "::1", while the Host field below keeps the brackets.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    try {
      auto found = co_await resolver.async_resolve(name, host.substr(colon + 1), boost::asio::use_awaitable);
      co_await boost::asio::async_connect(socket, found, boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      co_return support::fail(support::Error(e.code()).context(fmt::format("can't reach {}", host)));
    }
    // "Connection: close" is what lets the read loop take the end of the stream as the end of the
    // answer.
    const std::string head =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host);
    std::string answer;
    try {
      co_await boost::asio::async_write(socket, boost::asio::buffer(head), boost::asio::use_awaitable);
      char piece[4096];
      while (true) {
        boost::system::error_code ec;
        std::size_t n = co_await socket.async_read_some(
            boost::asio::buffer(piece), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // Bytes are kept and counted before the error is looked at, so an answer that is over the
        // limit is refused even if it has just ended. The limit covers head and body together.
        answer.append(piece, n);
        if (answer.size() > kPageAnswerLimit)
          co_return support::fail(fmt::format("the giver page said more than {} bytes", kPageAnswerLimit));
        if (ec == boost::asio::error::eof) break;
        if (ec) co_return support::fail(support::Error(ec));
      }
    } catch (const boost::system::system_error& e) {
      co_return support::fail(support::Error(e.code()));
    }
    co_return answer;
  };
  auto fetched = co_await support::async::timeout(kPageFetchWait, fetching(executor, host, target));
  if (!fetched) {
    if (fetched.error().is(support::CommonError::TimedOut))
      co_return support::fail("the giver page didn't answer in time");
    co_return std::unexpected(std::move(fetched.error()));
  }
  const std::string& answer = *fetched;
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) co_return support::fail("no HTTP answer");
  const std::string status = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.1 200 OK": the code is the second word.
  const auto space = status.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11, and index 12 must be a space if
  // it exists: "HTTP/1.1 200" passes, "HTTP/1.1 2000" does not.
  if (space == std::string::npos || status.compare(space + 1, 3, "200") != 0 ||
      (status.size() > space + 4 && status[space + 4] != ' '))
    co_return support::fail(fmt::format("{}: {}", url, status));
  co_return answer.substr(end + 4);
}

}  // namespace qiv_p2p_base::http
