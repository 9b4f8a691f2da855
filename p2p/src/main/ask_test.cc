#include "main/ask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "main/answer.h"
#include "main/testing/stand_in_node.h"

namespace qiv_p2p {
namespace {

using nlohmann::json;
using testing::kRead;
using testing::StandInNode;

// What one exchange left behind: the result of ask(), the text on each output stream, and the
// lines sent to the node in order.
struct Exchange {
  support::Status result;
  std::string out, err;
  std::vector<std::string> received;
};

// One exchange of `request` with a stand-in node playing `script`, in human
// mode or JSON mode, with `typed` as the terminal's input.
Exchange exchange(std::vector<std::string> script, bool json_mode = false,
                  const std::string& typed = "", const json& request = json{{"cmd", "devices"}}) {
  // The node has to be up before ask() runs, since ask() connects at once and does not try again.
  StandInNode node(std::move(script));
  qiv_p2p_base::testing::EnvGuard env;
  if (json_mode) {
    // An empty value is enough, because ask() looks only at whether the variable is set.
    env.set("QIV_P2P_JSON", "");
  } else {
    // Without this, a variable set in the shell that runs the tests would turn the human mode
    // cases into JSON mode.
    env.unset("QIV_P2P_JSON");
  }
  std::ostringstream out, err;
  std::istringstream in(typed);
  Terminal t{out, err, in};
  support::Status r = ask(request, t);
  return {std::move(r), out.str(), err.str(), node.received()};
}

// The second "done" must leave no trace in the output: ask() returns on the first one and reads no
// further line.
TEST(Ask, DoneEndsTheExchangeAfterShowingIt) {
  auto x = exchange({R"({"ev":"done","pass":"qivrp1x"})", R"({"ev":"done","pass":"never read"})"},
                    false, "", json{{"cmd", "relay-pass"}, {"relay", "r"}, {"hours", 24}});
  ASSERT_TRUE(x.result);
  EXPECT_EQ(x.out, "qivrp1x\n");
  ASSERT_EQ(x.received.size(), 1u);
  // The keys come out in alphabetical order, whatever order the request was built in, so "hours"
  // stands before "relay".
  EXPECT_EQ(x.received[0], R"({"cmd":"relay-pass","hours":24,"relay":"r"})");
}

TEST(Ask, StopRules) {
  // One script and its expected end in human mode; no `error` means that the exchange must
  // succeed.
  struct Case {
    const char* what;
    std::vector<std::string> script;
    std::string human_out;
    std::optional<std::string> error;
  };
  // "Other lines go on" covers events without a usable name: an array, a bare string and an
  // unknown "ev" are printed and the loop continues until "done". An empty line is still a line,
  // so it reaches the JSON parser and fails there, while a script with no lines is an early close.
  // The byte FF sits inside JSON quotes, yet the UTF-8 check refuses it before the parser sees it.
  const std::vector<Case> cases = {
      {"ended",
       {R"({"ev":"asked","what":"q"})", R"({"ev":"ended","why":"stopped"})",
        R"({"ev":"asked","what":"late"})"},
       "  q\nEnded: stopped\n",
       std::nullopt},
      {"error with why",
       {R"({"ev":"error","kind":"Other","why":"no such device"})"},
       "",
       "no such device"},
      {"error without why", {R"({"ev":"error","kind":"Refused"})"}, "", "failed"},
      {"error why not text", {R"({"ev":"error","why":5})"}, "", "failed"},
      {"node closes without done",
       {R"({"ev":"pong","n":1,"ms":2,"path":null})"},
       "pong 1: 2.0 ms, -\n",
       std::string(kClosedEarly)},
      {"node closes at once", {}, "", std::string(kClosedEarly)},
      {"state is JSON even in human mode",
       {R"({"ev":"state","b":2,"a":1})", R"({"ev":"done"})"},
       "{\"a\":1,\"b\":2,\"ev\":\"state\"}\n",
       std::nullopt},
      {"other lines go on",
       {"[1,2]", "\"text\"", R"({"ev":"hello"})", R"({"ev":"done"})"},
       "[1,2]\n\"text\"\n{\"ev\":\"hello\"}\n",
       std::nullopt},
      {"not JSON",
       {R"({"ev":"asked","what":"q"})", "not json"},
       "  q\n",
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last "
       "read: 'no'"},
      {"empty line",
       {""},
       "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', "
       "'{', or a literal"},
      {"not UTF-8", {"\"\xFF\""}, "", "a line from the node is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto x = exchange(c.script);
    EXPECT_EQ(x.out, c.human_out) << c.what;
    if (c.error) {
      // This must stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(x.result) << c.what;
      EXPECT_EQ(x.result.error().to_string(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(x.result) << c.what << ": " << x.result.error().to_string();
    }
  }
}

TEST(Ask, AClosedWatchIsItsNormalEnd) {
  // Both modes share one expected text, since "state" events are printed as JSON even in human
  // mode.
  for (bool json_mode : {false, true}) {
    auto x = exchange({R"({"ev":"state","devices":[]})", R"({"ev":"state","devices":[1]})"},
                      json_mode, "", json{{"cmd", "watch"}});
    EXPECT_TRUE(x.result) << x.result.error().to_string();
    EXPECT_EQ(x.out, "{\"devices\":[],\"ev\":\"state\"}\n{\"devices\":[1],\"ev\":\"state\"}\n");
  }
}

// A node that goes away while our pictures answer is on its way leaves
// either a refused write or a reset read; both read as the early close.
TEST(Ask, ANodeGoneWithOurAnswerUnreadClosedEarly) {
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_ANSWER", "y");
  // No kRead follows the question and no "done" either, so the node leaves without waiting for the
  // answer.
  auto x = exchange({R"({"ev":"pictures","pictures":["owl"]})"}, false, "",
                    json{{"cmd", "join"}, {"ticket", "t"}, {"code", "c"}});
  ASSERT_FALSE(x.result);
  EXPECT_EQ(x.result.error().to_string(), kClosedEarly);
  EXPECT_EQ(x.out, "Pictures: owl\n");
}

TEST(Ask, JsonModePrintsEveryEventAsSortedCompactJson) {
  // The input has blanks after commas and its keys out of order, so the expected text shows that
  // events are written anew, not copied through. The "error" event is printed too, before ask()
  // returns its "why" as the error.
  auto x = exchange(
      {R"({"ev":"pong", "n":1, "path":null, "ms":2.5})", R"({"ev":"sending","sent":1,"total":2})",
       R"({"why":"nope","ev":"error","kind":"Other"})"},
      true);
  ASSERT_FALSE(x.result);
  EXPECT_EQ(x.result.error().to_string(), "nope");
  EXPECT_EQ(x.out,
            "{\"ev\":\"pong\",\"ms\":2.5,\"n\":1,\"path\":null}\n"
            "{\"ev\":\"sending\",\"sent\":1,\"total\":2}\n"
            "{\"ev\":\"error\",\"kind\":\"Other\",\"why\":\"nope\"}\n");

  auto done = exchange({R"({"ev":"done","line":"qivcircle1abc"})", R"({"ev":"done"})"}, true);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.out, "{\"ev\":\"done\",\"line\":\"qivcircle1abc\"}\n");
}

// The variable's value is judged untrimmed, so " y" means no although the same text typed at the
// terminal means yes. A set but empty value also means no and does not fall back to the prompt.
TEST(Ask, PicturesAnsweredFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool same;
  };
  const Case cases[] = {{"yes", true}, {"y", true},   {"Y", false},
                        {"n", false},  {" y", false}, {"", false}};
  for (const auto& c : cases) {
    // exchange() touches only QIV_P2P_JSON, so the answer set here stays in force in both modes.
    qiv_p2p_base::testing::EnvGuard env;
    env.set("QIV_P2P_ANSWER", *c.value);
    for (bool json_mode : {false, true}) {
      auto x = exchange({R"({"ev":"pictures","pictures":["owl","moon"]})", kRead,
                         R"({"ev":"joined","name":"Ada"})", R"({"ev":"done","joined":"Family"})"},
                        json_mode);
      ASSERT_TRUE(x.result) << *c.value;
      EXPECT_EQ(x.err, "") << "no prompt for " << *c.value;
      // The request and the answer, one line each.
      ASSERT_EQ(x.received.size(), 2u);
      EXPECT_EQ(x.received[1], c.same ? R"({"same":true})" : R"({"same":false})") << *c.value;
      EXPECT_EQ(x.out, json_mode
                           ? "{\"ev\":\"pictures\",\"pictures\":[\"owl\",\"moon\"]}\n"
                             "{\"ev\":\"joined\",\"name\":\"Ada\"}\n"
                             "{\"ev\":\"done\",\"joined\":\"Family\"}\n"
                           : "Pictures: owl, moon\nAda came into the Circle\nJoined: Family\n");
    }
  }
}

TEST(Ask, PicturesAnsweredAtTheTerminal) {
  const std::string prompt = "Do the other screen's pictures match? [y/n] ";
  struct Case {
    std::string typed;
    bool same;
  };
  // "\n" is an empty line that did not end the input, so it means no instead of an error. The last
  // case has no newline: the input ends, but the "y" read before that still counts.
  const Case cases[] = {{"  y  \n", true}, {"yes\n", true}, {"\n", false},
                        {"n\n", false},    {"Y\n", false},  {"y", true}};
  for (const auto& c : cases) {
    qiv_p2p_base::testing::EnvGuard env;
    // A preset answer would be taken before the prompt is written, and the typed text would go
    // unread.
    env.unset("QIV_P2P_ANSWER");
    auto x = exchange({R"({"ev":"pictures","pictures":["owl"]})", kRead, R"({"ev":"done"})"}, false,
                      c.typed);
    ASSERT_TRUE(x.result) << c.typed;
    EXPECT_EQ(x.err, prompt);
    ASSERT_EQ(x.received.size(), 2u) << c.typed;
    EXPECT_EQ(x.received[1], c.same ? R"({"same":true})" : R"({"same":false})") << c.typed;
  }

  // Nobody to type: the prompt, then the error, and no answer is sent.
  auto closed =
      exchange({R"({"ev":"pictures","pictures":["owl"]})", kRead, R"({"ev":"done"})"}, false, "");
  ASSERT_FALSE(closed.result);
  EXPECT_EQ(
      closed.result.error().to_string(),
      "no answer to the pictures question (stdin is closed); run where you can type y or n, or set "
      "QIV_P2P_ANSWER=y after comparing");
  EXPECT_EQ(closed.err, prompt);
  EXPECT_EQ(closed.out, "Pictures: owl\n");
  // Only the request went out: answer() failed, and ask() returned before it wrote a reply.
  EXPECT_EQ(closed.received.size(), 1u);
}

// The escape and bell characters around "]0;title" would make many terminals change the window
// title. They are dropped and the printable rest stays, which leaves "bad]0;title name".
TEST(Ask, ErrorTextFromTheNodeIsCleaned) {
  auto x = exchange({"{\"ev\":\"error\",\"why\":\"bad\\u001b]0;title\\u0007 name\"}"});
  ASSERT_FALSE(x.result);
  EXPECT_EQ(x.result.error().to_string(), "bad]0;title name");
}

}  // namespace
}  // namespace qiv_p2p
