// The home door's HTTP connections on real TCP sockets inside the test's
// own network: requests kept alive one after another, malformed requests,
// a head that never ends, request bodies in both framings, and the
// pass-through to a program on a loopback port (a stand-in program of the
// test's own that records what reached it).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "host/door/connection.h"
#include "host/door/testing/door_fixture.h"
#include "host/door/testing/http_client.h"
#include "serve/testing/nodes.h"
#include "support/testing/stream_socket.h"

namespace qiv_p2p::serve::testing {
namespace {

using namespace std::chrono_literals;
using qiv_p2p_host::door::testing::Client;
using qiv_p2p_host::door::testing::fetch;
using qiv_p2p_host::door::testing::Reply;
namespace asio = boost::asio;

// A program on a loopback port: answers each connection once with
// `answer` (or closes it unanswered when empty) and keeps what it read.
class Program {
 public:
  explicit Program(std::string answer) : answer_(std::move(answer)) {
    const auto listening = support::testing::listen_loopback();
    fd_ = listening.fd;
    port_ = listening.port;
    thread_ = std::thread([this] { run(); });
  }
  ~Program() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // What the first connection sent, once it sent a whole request.
  std::string request(std::chrono::milliseconds bound = 30s) {
    return seen_.wait_for(bound) == std::future_status::ready ? seen_.get() : std::string();
  }

 private:
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buffer[65536];
    // The head, then as many bytes as its content-length says or up to
    // the last chunk.
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = got.find("content-length: ");
      if (cl != std::string::npos && cl < end) {
        std::size_t want = std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + want) break;
      } else if (got.find("transfer-encoding: chunked") < end) {
        if (got.ends_with("0\r\n\r\n")) break;
      } else {
        break;
      }
    }
    promise_.set_value(got);
    if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<std::string> promise_;
  std::future<std::string> seen_ = promise_.get_future();
};

// A door served on a loopback port by two threads of its own.
class DoorServer : public qiv_p2p_host::door::testing::DoorFixture {
 protected:
  void SetUp() override {
    if (std::string why = enter_own_network(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void start(std::string_view config, qiv_p2p_host::door::Limits limits = {}) {
    open(config);
    door()->limits = limits;
    asio::ip::tcp::acceptor listener(io_, {asio::ip::address_v4::loopback(), 0});
    port_ = listener.local_endpoint().port();
    asio::co_spawn(io_, qiv_p2p_host::door::serve(door(), std::move(listener)), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

constexpr std::string_view kFiles = R"({"routes": [{"path": "/docs/", "folder": "docs"}]})";

TEST_F(DoorServer, KeepsAConnectionForRequestsOneAfterAnother) {
  put("docs/a.txt", "hello");
  start(kFiles);
  Client c(port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /docs/a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    Reply r = c.read();
    EXPECT_EQ(r.status, 200u) << r.error;
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.field("cache-control"), "no-store");
  }
  // A body the answer did not want still leaves the connection usable.
  ASSERT_TRUE(c.send("POST /docs/a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
                     "HEAD /docs/a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(c.read().status, 405u);
  // Unread, the body ends the connection rather than being taken for a request.
  EXPECT_TRUE(c.closed());

  Client ten(port());
  ASSERT_TRUE(ten.send("GET /docs/a.txt HTTP/1.0\r\nHost: localhost\r\n\r\n"));
  Reply r = ten.read();
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(ten.closed());
}

TEST_F(DoorServer, MalformedRequestsAndSilentHeadsEndTheConnection) {
  qiv_p2p_host::door::Limits limits;
  limits.head = 1s;
  start(kFiles, limits);
  for (std::string raw : std::vector<std::string>{"GET /docs/a.txt\r\n\r\n", "GET /docs/a.txt HTTP/2.0\r\nHost: x\r\n\r\n",
                          "GET /a HTTP/1.1\r\nHost: localhost\r\nNo colon here\r\n\r\n",
                          "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3, 3\r\n\r\nabc",
                          "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
                          std::string("GET /a HTTP/1.1\r\nHost: local\x01host\r\n\r\n"),
                          "GET /docs/a.txt HTTP/1.1\r\nHost: localhost\r\nHost: elsewhere.example\r\n\r\n",
                          "GET /docs/a.txt HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n"}) {
    Reply r = fetch(port(), raw);
    EXPECT_EQ(r.status, 400u) << raw << r.error;
  }
  EXPECT_EQ(fetch(port(), "GET / HTTP/1.1\r\nCookie: " + std::string(20000, 'a') + "\r\n\r\n").status, 431u);

  // A head that never ends is let go once its time is up.
  Client slow(port());
  ASSERT_TRUE(slow.send("GET /docs/a.txt HTTP/1.1\r\nHost: local"));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 25s);
}

TEST_F(DoorServer, PassesRequestsToTheProgramAsItsOwn) {
  Program program("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncache-control: max-age=60\r\n"
                  "access-control-allow-origin: https://x\r\ncontent-length: 2\r\n\r\nhi");
  start(fmt::format(R"({{"routes": [{{"path": "/app/", "port": {}, "open": true}}]}})", program.port()));
  Reply r = fetch(port(), "POST /app/x?y=1 HTTP/1.1\r\nHost: localhost:8092\r\nConnection: upgrade\r\n"
                          "Upgrade: websocket\r\n"
                          "Cookie: a=1; qivhome=qivrp1secret; b=2\r\nContent-Length: 5\r\n\r\nbody!");
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(r.body, "hi");
  EXPECT_EQ(r.field("cache-control"), "no-store");
  EXPECT_EQ(r.field("access-control-allow-origin"), "*");

  std::string seen = program.request();
  EXPECT_TRUE(seen.starts_with("POST /x?y=1 HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(program.port()) + "\r\n"))
      << seen;
  EXPECT_NE(seen.find("x-forwarded-host: localhost:8092\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("pgrade"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Cookie: a=1; b=2\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("qivhome"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\nbody!")) << seen;
}

TEST_F(DoorServer, StreamsBodiesOfUnknownLengthBothWays) {
  Program program("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nall of it until the close");
  start(fmt::format(R"({{"routes": [{{"path": "/app/", "port": {}}}]}})", program.port()));
  Client c(port());
  ASSERT_TRUE(c.send("PUT /app/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  Reply go = c.read();
  EXPECT_EQ(go.status, 100u) << go.error;
  ASSERT_TRUE(c.send("4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\n\r\n"));
  Reply r = c.read();
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(r.field("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "all of it until the close");
  std::string seen = program.request();
  EXPECT_TRUE(seen.starts_with("PUT / HTTP/1.1\r\n")) << seen;
  // Chunked again on the way, however the door cut the chunks.
  std::string body = seen.substr(seen.find("\r\n\r\n") + 4), joined;
  for (;;) {
    auto line = body.find("\r\n");
    ASSERT_NE(line, std::string::npos) << seen;
    std::size_t size = std::stoul(body.substr(0, line), nullptr, 16);
    joined += body.substr(line + 2, size);
    body.erase(0, line + 2 + size + 2);
    if (size == 0) break;
  }
  EXPECT_EQ(joined, "abcdefg");
  EXPECT_TRUE(body.empty()) << seen;
}

TEST_F(DoorServer, ABodyTrickledPastItsTimeEndsTheConnection) {
  Program program("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi");
  qiv_p2p_host::door::Limits limits;
  limits.body.grace = 1s;
  limits.body.bytes_per_second = 1000;
  start(fmt::format(R"({{"routes": [{{"path": "/app/", "port": {}}}]}})", program.port()), limits);
  Client c(port());
  ASSERT_TRUE(c.send("POST /app/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n"));
  // A byte every 100 ms: each read well within its own bound, the body as
  // a whole never.
  const auto began = std::chrono::steady_clock::now();
  bool cut = false;
  while (std::chrono::steady_clock::now() - began < 20s) {
    if (!c.send("x")) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut || c.closed()) << "the trickled body held the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

TEST_F(DoorServer, AProgramThatIsAbsentOrSilentGives502) {
  Program silent("");
  // A port nothing listens on: a listener opened and closed again.
  std::uint16_t none = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    none = a.local_endpoint().port();
  }
  start(fmt::format(R"({{"routes": [{{"path": "/app/", "port": {}}}, {{"path": "/gone/", "port": {}}}]}})",
                    silent.port(), none));
  Reply closed = fetch(port(), "GET /app/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(closed.status, 502u);
  EXPECT_EQ(closed.body, fmt::format("Port {} closed without an answer.\n", silent.port()));
  Reply nobody = fetch(port(), "GET /gone/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(nobody.status, 502u);
  EXPECT_EQ(nobody.body, fmt::format("Nothing is answering on this computer's port {}.\n", none));
  // Only this computer reaches a program's pages.
  EXPECT_EQ(fetch(port(), "GET /app/ HTTP/1.1\r\nHost: hm.local\r\n\r\n").status, 403u);
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
