#include "serve/control/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve/control/socket_lines.h"
#include "serve/control/testing/memory_lines.h"
#include "support/async/testing/run.h"

namespace qiv_p2p::serve {
namespace {

using nlohmann::json;

using testing::MemoryLines;

// Runs one session over `lines` with no node behind it: every case here is
// answered before a handler would need one.
support::Status session(MemoryLines& lines) {
  return support::async::testing::run(client(nullptr, lines));
}

TEST(Session, RequestsThatNameNoCommand) {
  struct Case {
    std::string line;
    std::string why;
  } cases[] = {
      {"{}\n", R"(no command "")"},
      {"[]\n", R"(no command "")"},
      {"\"id\"\n", R"(no command "")"},
      {"{\"cmd\":5}\n", R"(no command "")"},
      {"{\"cmd\":null}\n", R"(no command "")"},
      {"{\"cmd\":\"ID\"}\n", R"(no command "ID")"},
      {"{\"cmd\":\"ID\"}\r\n", R"(no command "ID")"},
      {"{\"cmd\":\"ID\"}", R"(no command "ID")"},  // the input ended without a line feed
      {"{\"cmd\":\"id \"}\n", R"(no command "id ")"},
      {R"({"cmd":"a\"b\\c\n\r\t\u0000\u0001\u001b\u007f\u0085é"})"
       "\n",
       R"(no command "a\"b\\c\n\r\t\0\u{1}\u{1b}\u{7f}\u{85}é")"},
  };
  for (const auto& c : cases) {
    MemoryLines lines({c.line});
    EXPECT_TRUE(session(lines)) << c.line;
    EXPECT_EQ(lines.written,
              json({{"ev", "error"}, {"kind", "Other"}, {"why", c.why}}).dump() + "\n")
        << c.line;
  }
}

TEST(Session, NotJson) {
  std::string deep(200, '[');
  for (std::string line : {std::string("\n"), std::string("{\"cmd\":\"id\"\n"),
                           std::string("cmd id\n"), deep + "\n"}) {
    MemoryLines lines({line});
    EXPECT_TRUE(session(lines)) << line;
    auto event = json::parse(lines.written);
    EXPECT_EQ(event["ev"], "error");
    EXPECT_EQ(event["kind"], "Other");
    EXPECT_TRUE(event["why"].get<std::string>().starts_with("not a request: ")) << event.dump();
    EXPECT_EQ(lines.written.find('\n'), lines.written.size() - 1);
  }
  MemoryLines deep_lines({deep + "\n"});
  ASSERT_TRUE(session(deep_lines));
  EXPECT_EQ(json::parse(deep_lines.written)["why"],
            "not a request: nested more than 128 levels deep");
}

TEST(Session, SilentCloseAndUnreadableLines) {
  // A client that goes away without a word gets nothing, and the session
  // is no failure (so nothing is logged).
  MemoryLines empty({});
  EXPECT_TRUE(session(empty));
  EXPECT_EQ(empty.written, "");

  // A line that is not UTF-8 text ends the session with the read error,
  // and nothing is written.
  MemoryLines bad({"{\"cmd\":\"\xff\"}\n"});
  auto outcome = session(bad);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(bad.written, "");
}

// A client of the control socket that sends half a request, or nothing,
// and stays: the session ends once the request's time is up, and says why;
// one whose request came in time is answered however long it stayed
// before.
TEST(Session, AClientThatSendsNoWholeRequestInTimeIsLetGo) {
  for (std::string sent : {std::string(), std::string("{\"cmd\":\"I")}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::send(fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    boost::asio::io_context io;
    SocketLines lines(io.get_executor(), fds[0]);
    auto outcome = support::async::testing::run(io, client(nullptr, lines, std::chrono::milliseconds(200)));
    ASSERT_FALSE(outcome) << sent;
    EXPECT_EQ(outcome.error().to_string(), "no request came within 0.2 s");
    char got[256] = {};
    const ssize_t n = ::recv(fds[1], got, sizeof got - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << sent;
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)),
              R"({"ev":"error","kind":"Other","why":"no request came within 0.2 s"})"
              "\n");
    ::close(fds[1]);
  }
  MemoryLines late({"{\"cmd\":\"ID\"}\n"});
  EXPECT_TRUE(support::async::testing::run(client(nullptr, late, std::chrono::milliseconds(200))));
}

TEST(Session, OnlyTheFirstRequestIsAnswered) {
  MemoryLines lines({"{\"cmd\":\"ID\"}\n{\"cmd\":\"I", "D2\"}\n"});
  EXPECT_TRUE(session(lines));
  EXPECT_EQ(lines.written, R"({"ev":"error","kind":"Other","why":"no command \"ID\""})"
                           "\n");
  // The second request is still there, unread.
  auto second = support::async::testing::run(lines.read_line());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, R"({"cmd":"ID2"})");
}

TEST(Session, LinesUpTo64MiB) {
  // A line of exactly 64 MiB is read (and found not to be JSON) ...
  {
    MemoryLines lines({std::string(kMaxLine, 'x'), "\n"});
    EXPECT_TRUE(session(lines));
    EXPECT_TRUE(
        json::parse(lines.written)["why"].get<std::string>().starts_with("not a request: "));
  }
  // ... one byte more is refused with an error event, and the session
  // ends with that error whether or not the line feed came in the same
  // read.
  for (auto chunks : {std::vector<std::string>{std::string(kMaxLine + 1, 'x')},
                      std::vector<std::string>{std::string(kMaxLine - 10, 'x'),
                                               std::string(11, 'x') + "\n{}\n"}}) {
    MemoryLines lines(chunks);
    auto outcome = session(lines);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), kLineTooLong);
    EXPECT_EQ(lines.written, R"({"ev":"error","kind":"Other","why":"request line over 64 MiB"})"
                             "\n");
  }
}

TEST(EventLine, CompactSortedAndEscapedAsTheProtocolSays) {
  json event =
      json::parse(R"({"ev":"done","answered":true,"z":{"b":1,"a":[{"y":2,"x":"t"}]},"B":null})");
  EXPECT_EQ(event_line(event),
            R"({"B":null,"answered":true,"ev":"done","z":{"a":[{"x":"t","y":2}],"b":1}})"
            "\n");
  // Only quotes, backslashes and controls are escaped; other text is
  // UTF-8 as it is.
  json text = {{"t", "q\"b\\n\n\b\f\r\t\x01\x1f\x7f é ✓"}};
  EXPECT_EQ(event_line(text), "{\"t\":\"q\\\"b\\\\n\\n\\b\\f\\r\\t\\u0001\\u001f\x7f é ✓\"}\n");
  // An event passed through from elsewhere whose text is not UTF-8 still
  // makes one line.
  json odd = {{"t", std::string("a\xff"
                                "b")}};
  EXPECT_EQ(event_line(odd),
            "{\"t\":\"a\xef\xbf\xbd"
            "b\"}\n");
}

}  // namespace
}  // namespace qiv_p2p::serve
