// The relay access service's decisions and its HTTP face, against a
// Service in the test's own process.
#include "serve/relay_access.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/devices.h"
#include "base/store.h"
#include "identity/pass.h"
#include "serve/control/testing/local_service.h"

namespace qiv_p2p::serve {
namespace {

// A fixed time keeps the age of each pass exact, whatever the clock of the machine says.
constexpr std::uint64_t kNow = 1'800'000'000;

qiv_p2p_base::store::Device own_device(const std::string& id) {
  return qiv_p2p_base::store::Device{id, "laptop", "computer", std::nullopt, 1, std::nullopt, std::nullopt,
                                     std::nullopt};
}

TEST(RelayAccess, DecidesByWhoAsksAndWhoSignedTheirPass) {
  testing::LocalService local;
  auto me = qiv_p2p_base::store::key().value();
  auto mine = qiv_identity::Secret::generate(), stranger = qiv_identity::Secret::generate();
  const std::string mine_id = mine.public_key().to_string(), stranger_id = stranger.public_key().to_string();
  // Stored before the cases run, so that this id counts as a member both when it asks and when it
  // signs a pass.
  ASSERT_TRUE(qiv_p2p_base::store::keep(own_device(mine_id)));
  const std::string me_id = local->endpoint.id().to_string();
  const auto other = qiv_identity::Secret::generate().public_key().to_string();

  // An empty reason marks the passes that must fail their check. One is made for another audience;
  // the other is made at kNow - 1000 for 900 seconds, so it ended 100 seconds before kNow.
  struct Case {
    std::string id;
    std::optional<std::string> pass;
    bool allow;
    std::string reason;
  } cases[] = {
      {me_id, std::nullopt, true, "this device"},
      {mine_id, std::nullopt, true, "a member"},
      {other, std::nullopt, false, "no pass"},
      {other, qiv_identity::pass::make(me, "relay.example", kNow, 900), true, "a pass from " + me_id.substr(0, 8)},
      {other, qiv_identity::pass::make(mine, "relay.example", kNow, 900), true,
       "a pass from " + mine_id.substr(0, 8)},
      {other, qiv_identity::pass::make(stranger, "relay.example", kNow, 900), false,
       "a pass from a stranger (" + stranger_id.substr(0, 8) + ")"},
      {other, qiv_identity::pass::make(me, "elsewhere", kNow, 900), false, ""},
      {other, qiv_identity::pass::make(me, "relay.example", kNow - 1000, 900), false, ""},
      {"", std::nullopt, false, "no pass"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> pass;
    // The view borrows from the table entry, which outlives the run below.
    if (c.pass) pass = *c.pass;
    auto d = local.run(decide_access(*local, c.id, pass, "relay.example", kNow));
    EXPECT_EQ(d.allow, c.allow) << c.id << " " << d.reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(d.reason, c.reason);
    } else {
      // The text after the prefix comes from the pass check itself, so only the prefix is pinned
      // here.
      EXPECT_TRUE(d.reason.starts_with("a bad pass: ")) << d.reason;
    }
  }
}

// The request line and "no colon here" have no colon and must be passed over without ending the
// search. The last case has bare line feeds and the same name twice, and the first value wins.
TEST(RelayAccess, HeadersAreFoundInAnyCaseAndTrimmed) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Varrow-Endpoint-ID:   abc  \r\nno colon here\r\n";
  EXPECT_EQ(access_header(head, "x-varrow-endpoint-id"), "abc");
  EXPECT_EQ(access_header(head, "host"), "x");
  EXPECT_FALSE(access_header(head, "x-varrow-relay-token"));
  EXPECT_EQ(access_header("a: 1\nA: 2\n", "a"), "1");
}

// One check over HTTP: the answer's exact bytes, then the line in the log.
TEST(RelayAccess, AnswersOverHttpAndLogsWhy) {
  testing::LocalService local;
  // The port lies between 47400 and 47899, for example 47745 for process 12345, so test processes
  // running side by side tend to get different ones.
  const std::uint16_t port = 47400 + static_cast<std::uint16_t>(::getpid() % 500);
  ::testing::internal::CaptureStderr();
  // The service is started only after the capture has begun, so its log lines land in the captured
  // text.
  local->spawn("the relay access service", serve_access(local.node(), port));
  // Sends one request with blocking calls on this thread, so the service has to make progress on
  // another one.
  auto ask = [&](const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    // The spawned service may not be listening yet, so a refused connect is tried again up to 100
    // times, 10 ms apart, which is about a second of sleep.
    for (int i = 0; i < 100; ++i) {
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) break;
      // The failed socket is closed so that the next connect opens a fresh one.
      sock.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    boost::asio::write(sock, boost::asio::buffer(request));
    std::string answer;
    // Reads until the service closes its end. That end of stream arrives as an error, and taking
    // it in `ec` keeps the read from throwing.
    boost::asio::read(sock, boost::asio::dynamic_buffer(answer), ec);
    return answer;
  };
  const std::string me = local->endpoint.id().to_string();
  EXPECT_EQ(ask("GET / HTTP/1.1\r\nX-VARROW-ENDPOINT-ID: " + me + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\ntrue");
  const std::string other = qiv_identity::Secret::generate().public_key().to_string();
  EXPECT_EQ(ask("GET / HTTP/1.1\r\nx-varrow-endpoint-id: " + other + "\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfalse");
  // Each log line is written before its reply is sent, so both are there once the two answers have
  // been read.
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("relay: let " + me.substr(0, 8) + " in (this device)"), std::string::npos) << log;
  EXPECT_NE(log.find("relay: turned " + other.substr(0, 8) + " away (no pass)"), std::string::npos) << log;
}

}  // namespace
}  // namespace qiv_p2p::serve
