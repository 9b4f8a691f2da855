#include "base/engine_ask.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "base/testing/stand_in_engine.h"

namespace qiv_p2p_base::engine_ask {
namespace {

using nlohmann::json;
using testing::Frame;
using testing::StandInEngine;

json ok(const json& value) {
  return StandInEngine::success(value);
}
json no(const std::string& message) {
  return StandInEngine::failure(message);
}

// A far engine that answers each tag with a fixed exit, except the thread
// list, which moves through `listings` (the last one repeats). "$T" in a
// listing stands for the thread id the ask asked for.
struct Far {
  json config = ok({{"cwd", "/home/u"}});
  json project = ok(nullptr);
  json launch = ok(json::object());
  std::vector<json> listings = {
      ok({{"threads", {{{"id", "$T"}, {"activity", "idle"}, {"lastText", "last"}}}}})};
  json projection = ok({{"messages", {{{"role", "assistant"}, {"text", "the answer"}}}}});

  std::mutex mutex;
  std::string asked;
  std::size_t polls = 0;

  StandInEngine::Script script() {
    return [this](const json& r) {
      std::lock_guard lock(mutex);
      const std::string tag = r.at("tag");
      json exit;
      if (tag == "server.getConfig") {
        exit = config;
      } else if (tag == "projects.mutate") {
        exit = project;
      } else if (tag == "orchestration.launchThread") {
        asked = r["payload"].value("threadId", "");
        exit = launch;
      } else if (tag == "orchestration.listThreads") {
        std::string text = listings.at(std::min(polls++, listings.size() - 1)).dump();
        for (std::size_t at; (at = text.find("$T")) != std::string::npos;)
          text.replace(at, 2, asked);
        exit = json::parse(text);
      } else if (tag == "orchestration.getThreadProjection") {
        exit = projection;
      } else {
        exit = no("unknown tag " + tag);
      }
      return std::vector<Frame>{StandInEngine::exit_for(r, exit)};
    };
  }
};

class EngineAsk : public ::testing::Test {
 protected:
  EngineAsk() { detail::set_pace_for_tests(std::chrono::milliseconds(5), std::chrono::seconds(1)); }
  ~EngineAsk() override { detail::set_pace_for_tests(kPoll, kReadWait); }

  support::Result<Answer> ask_far(Far& far, std::string_view question = "why?",
                                  std::chrono::seconds longest = std::chrono::seconds(5)) {
    StandInEngine engine(far.script());
    std::uint16_t port = engine.listen_tcp();
    auto answer = ask(port, question, longest);
    seen_ = engine.wait_done(1);
    port_ = port;
    return answer;
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& m : seen_.at(0).messages) out.push_back(json::parse(m));
    return out;
  }

  std::vector<testing::Seen> seen_;
  std::uint16_t port_ = 0;
};

TEST_F(EngineAsk, PollsUntilTheAgentIsIdleWithAText) {
  Far far;
  far.listings = {
      ok({{"threads", {{{"id", "someone else"}, {"activity", "idle"}, {"lastText", "no"}}}}}),
      ok({{"threads", {{{"threadId", "$T"}, {"activity", "running"}}}}}),
      ok({{"threads", {{{"id", "$T"}, {"activity", "idle"}, {"lastText", nullptr}}}}}),
      ok({{"threads",
           {{{"id", 5}, {"threadId", "$T"}, {"activity", "idle"}, {"lastText", "last"}}}}}),
  };
  far.projection = ok({{"thread",
                        {{"messages",
                          {{{"role", "assistant"}, {"text", "first"}},
                           {{"role", "assistant"}, {"text", "the answer"}},
                           {{"role", "user"}, {"text", "thanks"}}}}}}});
  // 61 scalar values; the title keeps the first 60.
  const std::string question = "Zoë " + std::string(56, 'q') + "!";
  auto answer = ask_far(far, question);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->text, "the answer");
  EXPECT_TRUE(std::regex_match(far.asked, std::regex("ask-[1-9a-f][0-9a-f]{0,15}"))) << far.asked;
  EXPECT_EQ(answer->thread, far.asked);

  auto r = requests();
  std::vector<std::string> tags;
  for (const auto& m : r) tags.push_back(m["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{
                      "server.getConfig", "projects.mutate", "orchestration.launchThread",
                      "orchestration.listThreads", "orchestration.listThreads",
                      "orchestration.listThreads", "orchestration.listThreads",
                      "orchestration.getThreadProjection"}));
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i]["id"], std::to_string(i + 1));
  EXPECT_EQ(r[0]["payload"], json::object());
  EXPECT_EQ(r[1]["payload"], json({{"type", "project.create"},
                                   {"commandId", "qiv-p2p-asks"},
                                   {"projectId", "qiv-p2p-asks"},
                                   {"title", "Asks from other computers"},
                                   {"workspaceRoot", "/home/u/brannoc-asks"},
                                   {"createWorkspaceRootIfMissing", true}}));
  EXPECT_EQ(r[2]["payload"],
            json({{"commandId", far.asked},
                  {"threadId", far.asked},
                  {"projectId", "qiv-p2p-asks"},
                  {"title", question.substr(0, question.size() - 1)},
                  {"modelSelection", {{"instanceId", "claudeAgent"}}},
                  {"initialMessage", {{"messageId", far.asked + "-1"}, {"text", question}}}}));
  EXPECT_EQ(r[3]["payload"], json::object());
  EXPECT_EQ(r[7]["payload"], json({{"threadId", far.asked}}));

  // No door lines, the far engine's address as Host, and no close message.
  EXPECT_TRUE(seen_[0].lines.empty());
  EXPECT_TRUE(seen_[0].upgrade.starts_with(
      fmt::format("GET /ws?orchestrationProtocol=2 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_)))
      << seen_[0].upgrade;
  EXPECT_FALSE(seen_[0].closed);
}

TEST_F(EngineAsk, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(Far&)> setup;
    std::chrono::seconds longest;
    std::string result;  // the answer text, or the error with "$T" for the thread
    bool fails;
  };
  const auto thread_is = [](const char* activity) {
    return ok({{"threads", {{{"id", "$T"}, {"activity", activity}}}}});
  };
  const std::chrono::seconds five(5), zero(0);
  const Case cases[] = {
      {"an assistant text that is not a string gives the last text's absence",
       [](Far& f) {
         f.listings = {ok({{"threads", {{{"id", "$T"}, {"activity", "idle"}, {"lastText", 3}}}}})};
         f.projection = ok(
             {{"messages", {{{"role", "assistant"}, {"text", "older"}}, {{"role", "assistant"}}}}});
       },
       five, "", false},
      {"a failed project does not stop the ask", [](Far& f) { f.project = no("exists"); }, five,
       "the answer", false},
      {"a failed project and launch",
       [](Far& f) {
         f.project = no("p");
         f.launch = no("l");
       },
       five, "projects.mutate: p: orchestration.launchThread: l", true},
      {"a failed launch", [](Far& f) { f.launch = no("l"); }, five, "orchestration.launchThread: l",
       true},
      {"no home folder",
       [](Far& f) {
         f.config = ok({{"cwd", 1}});
       },
       five, "the far engine didn't say its home folder", true},
      {"a failed configuration", [](Far& f) { f.config = no("c"); }, five, "server.getConfig: c",
       true},
      {"a failed listing", [](Far& f) { f.listings = {no("nope")}; }, five,
       "orchestration.listThreads: nope", true},
      {"the agent failed",
       [&](Far& f) {
         f.listings = {thread_is("failed")};
         f.projection =
             ok({{"messages", {{{"failure", "early"}}, {{"text", "x"}, {"failure", "boom"}}}}});
       },
       five, "the agent failed (thread $T): \"boom\"", true},
      {"the agent stopped and its projection failed",
       [&](Far& f) {
         f.listings = {thread_is("stopped")};
         f.projection = no("gone");
       },
       five, "the agent stopped (thread $T): ", true},
      {"the agent asks a human", [&](Far& f) { f.listings = {thread_is("asking")}; }, five,
       "the agent is asking for an approval or an answer; open thread $T on that computer", true},
      {"a failed projection of an idle thread", [](Far& f) { f.projection = no("p"); }, five,
       "orchestration.getThreadProjection: p", true},
      {"never listed, one poll at a longest wait of 0 s",
       [](Far& f) {
         f.listings = {ok({{"threads", json::array()}})};
       },
       zero, "no answer within 0 s; the thread $T is still there", true},
      {"idle at once with a longest wait of 0 s", [](Far&) {}, zero, "the answer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Far far;
    c.setup(far);
    auto answer = ask_far(far, "why?", c.longest);
    std::string expected = c.result;
    if (auto at = expected.find("$T"); at != std::string::npos) expected.replace(at, 2, far.asked);
    if (c.fails) {
      ASSERT_FALSE(answer) << answer->text;
      EXPECT_EQ(answer.error().to_string(), expected);
    } else {
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(answer->text, expected);
    }
    if (c.longest == zero) {
      EXPECT_EQ(far.polls, 1u);
    }
  }
}

TEST_F(EngineAsk, AWindowsHomeFolderAndAGivenThreadId) {
  Far far;
  far.config = ok({{"cwd", "C:\\Users\\u"}});
  far.launch = ok({{"threadId", "given"}});
  far.listings = {
      ok({{"threads", {{{"id", "given"}, {"activity", "idle"}, {"lastText", "plain"}}}}})};
  far.projection = ok({{"messages", {{{"role", "user"}, {"text", "q"}}}}});
  auto answer = ask_far(far);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->thread, "given");
  // No assistant message: the answer is the thread's last text.
  EXPECT_EQ(answer->text, "plain");
  EXPECT_EQ(requests().at(1)["payload"]["workspaceRoot"], "C:\\Users\\u\\brannoc-asks");
  EXPECT_EQ(requests().at(4)["payload"], json({{"threadId", "given"}}));
}

TEST_F(EngineAsk, AFailedLaunchCarriesTheFailedProjectAsItsContext) {
  Far far;
  far.project = no("p");
  far.launch = no("l");
  auto answer = ask_far(far);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "projects.mutate: p");
  ASSERT_EQ(answer.error().causes().size(), 1u);
  EXPECT_EQ(answer.error().causes()[0].message, "orchestration.launchThread: l");
}

TEST_F(EngineAsk, ConnectionFailures) {
  std::uint16_t port;
  {
    StandInEngine engine(StandInEngine::all_succeed());
    port = engine.listen_tcp();
    engine.refuse_upgrades();
    auto answer = ask(port, "q", std::chrono::seconds(1));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(),
              "the far engine didn't take the WebSocket: The WebSocket handshake was declined by "
              "the remote peer");
  }
  auto answer = ask(port, "q", std::chrono::seconds(1));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Connection refused (os error 111)");

  // An engine that never answers: the read wait ends the ask.
  StandInEngine silent([](const json&) { return std::vector<Frame>{}; });
  port = silent.listen_tcp();
  auto start = std::chrono::steady_clock::now();
  answer = ask(port, "q", std::chrono::seconds(60));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(support::CommonError::TimedOut)) << answer.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(EngineAskAnswers, LastAnswer) {
  struct Case {
    std::string projection;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {R"({"messages":[{"role":"assistant","text":"a"},{"role":"user","text":"u"}]})", "a"},
      {R"({"messages":[{"role":"assistant","text":"a"},{"role":"assistant","text":"b"}]})", "b"},
      {R"({"thread":{"messages":[{"role":"assistant","text":"t"}]}})", "t"},
      // "messages" that is not an array falls back to the thread's.
      {R"({"messages":{},"thread":{"messages":[{"role":"assistant","text":"t"}]}})", "t"},
      {R"({"messages":[{"role":"assistant","text":"a"},{"role":"assistant","text":7}]})",
       std::nullopt},
      {R"({"messages":[3,{"role":"user","text":"u"}]})", std::nullopt},
      {R"({"messages":[]})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(last_answer(json::parse(c.projection)), c.answer) << c.projection;
}

TEST(EngineAskAnswers, FindFailure) {
  struct Case {
    std::string value;
    std::optional<json> failure;
  };
  const Case cases[] = {
      {R"({"messages":[{"failure":"early"},{"failure":"later"}]})", json("later")},
      {R"({"failure":{"code":1,"inner":{"failure":"nested"}}})", json("nested")},
      {R"({"failure":{"code":1}})", json({{"code", 1}})},
      {R"({"b":{"failure":"from b"},"a":{"failure":"from a"}})", json("from b")},
      {R"({"failure":"own","x":{"failure":"member"}})", json("member")},
      {R"({"failure":null})", std::nullopt},
      {R"({"failure":null,"x":[{"failure":null}]})", std::nullopt},
      {R"([[{"failure":1}],[{"failure":2}],[]])", json(2)},
      {R"("failure")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find(json::parse(c.value)), c.failure) << c.value;
}

}  // namespace
}  // namespace qiv_p2p_base::engine_ask
