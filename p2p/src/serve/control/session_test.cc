#include "serve/control/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
