/*
 * Runs the fetch against a real loopback socket served by a thread that gives one canned answer.
 * Each case builds its server, drives the coroutine to its end on a fresh io_context, and compares
 * the body or the exact error text. The links refused by their form alone need no server.
 */
#include "base/http_get.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "support/async/testing/run.h"
#include "support/testing/stream_socket.h"

namespace qiv_p2p_base::http {
namespace {

// A one-connection HTTP server on 127.0.0.1 that answers with `answer`
// whatever it is asked, and keeps what it was asked.
class OneAnswer {
 public:
  explicit OneAnswer(std::string answer) : answer_(std::move(answer)) {
    // Listening starts before the thread does, so a client may connect at once and wait in the
    // backlog until accept runs.
    const auto listening = support::testing::listen_loopback(1);
    fd_ = listening.fd;
    port_ = listening.port;
    thread_ = std::thread([this] {
      int conn = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before a client came.
      if (conn < 0) return;
      char buf[4096];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n > 0) asked_.assign(buf, static_cast<std::size_t>(n));
      support::testing::send_whole(conn, answer_);
      ::close(conn);
    });
  }
  // On Linux the shutdown wakes a pending accept, so the join ends even if nobody connected. The
  // descriptor is closed after the join, while no thread can still be using it.
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const std::string& asked() const { return asked_; }

 private:
  std::string answer_, asked_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

support::Result<std::string> fetch(const std::string& url) {
  boost::asio::io_context ioc;
  return support::async::testing::run(ioc, fetch_page(url));
}

TEST(GiverPageFetch, TheBodyOfAnAnswerAndItsFailures) {
  {
    OneAnswer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    auto body = fetch(server.url("/k/invite.json"));
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*body, "{}");
    EXPECT_TRUE(server.asked().starts_with("GET /k/invite.json HTTP/1.1\r\nHost: 127.0.0.1:")) << server.asked();
  }
  {
    OneAnswer server("HTTP/1.1 404 Not Found\r\n\r\n");
    const std::string url = server.url("/k/invite.json");
    EXPECT_EQ(fetch(url).error().to_string(), url + ": HTTP/1.1 404 Not Found");
  }
  {
    // One CR LF ends the status line, but no empty line follows, so the 200 is never looked at.
    OneAnswer server("HTTP/1.1 200 OK\r\nno end of the head");
    EXPECT_EQ(fetch(server.url("/")).error().to_string(), "no HTTP answer");
  }
  {
    // The page decides how much it sends; the fetch how much it keeps.
    OneAnswer server("HTTP/1.1 200 OK\r\n\r\n" + std::string(kPageAnswerLimit + 1, 'x'));
    EXPECT_EQ(fetch(server.url("/")).error().to_string(), "the giver page said more than 262144 bytes");
  }
  // A wrong scheme is refused before any connection is tried, so nothing has to listen on port 1.
  EXPECT_EQ(fetch("https://127.0.0.1:1/").error().to_string(), "only http:// links from a giver's page");
  for (const char* url : {"http://127.0.0.1:1/a b", "http://127.0.0.1:1/a\r\nX-Injected: 1", "http://127.0.0.1:1/\t"}) {
    EXPECT_EQ(fetch(url).error().to_string(), "a giver's link has no spaces or control characters") << url;
  }
  // There is no port in this link, so it fails before resolving; the message still names the host.
  EXPECT_TRUE(fetch("http://127.0.0.1/x").error().to_string().starts_with("can't reach 127.0.0.1"));
}

}  // namespace
}  // namespace qiv_p2p_base::http
