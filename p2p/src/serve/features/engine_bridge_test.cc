// Which guests' messages wait for the engine, in which order, and the file
// of those it has had.
#include "serve/features/engine_bridge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/store.h"
#include "base/testing/temp_home.h"
#include "serve/control/testing/local_service.h"
#include "serve/features/testing/forwarding.h"
#include "talk/talk.h"

namespace qiv_p2p::serve {
namespace {

using qiv_p2p_talk::Talk;
using testing::EngineProcess;
using testing::LocalService;

std::string guest_key() { return qiv_identity::Secret::generate().public_key().to_string(); }

// A guest talk of this device holding one guest message per (text, cmd, at).
void guest_talk(std::string_view guest, const std::vector<std::tuple<std::string, std::string, std::uint64_t>>& said) {
  auto key = qiv_p2p_base::store::key();
  ASSERT_TRUE(key);
  Talk talk = Talk::start_for_guest(*key, guest, {}, {}, 1);
  for (const auto& [text, cmd, at] : said) ASSERT_TRUE(talk.propose(*key, guest, text, cmd, at));
  ASSERT_TRUE(talk.save());
}

TEST(EngineBridge, WaitingMessagesInTheirOrder) {
  qiv_p2p_base::testing::TempHome home;
  auto key = qiv_p2p_base::store::key();
  ASSERT_TRUE(key);
  const std::string own = key->public_key().to_string();
  const std::string g1 = qiv_identity::Secret::generate().public_key().to_string();
  const std::string g2 = qiv_identity::Secret::generate().public_key().to_string();
  const auto [low, high] = std::minmax(g1, g2);

  Talk first = Talk::start_for_guest(*key, high, {}, {}, 10);
  ASSERT_TRUE(first.propose(*key, high, "b", "c1", 100));
  ASSERT_TRUE(first.propose(*key, high, "a", "c2", 100));
  ASSERT_TRUE(first.say_with(*key, "a say line is never handed over", "c3", 100));
  // A propose line whose body has no text "cmd" is passed over.
  ASSERT_TRUE(
      first.insert(first.make(*key, "propose", nlohmann::json{{"cmd", 7}, {"from", high}, {"text", "x"}}, 100)));
  ASSERT_TRUE(first.save());
  Talk second = Talk::start_for_guest(*key, low, {}, {}, 10);
  ASSERT_TRUE(second.propose(*key, low, "early", "c5", 50));
  ASSERT_TRUE(second.propose(*key, low, "z", "c4", 100));
  ASSERT_TRUE(second.save());

  // By time, then guest, then text, then cmd; only this device's lines.
  auto waiting = waiting_messages(own, {});
  std::vector<Waiting> want = {{50, low, "early", "c5"}, {100, low, "z", "c4"}, {100, high, "a", "c2"},
                               {100, high, "b", "c1"}};
  EXPECT_EQ(waiting, want);
  EXPECT_TRUE(waiting_messages(std::string(64, '0'), {}).empty());

  // What the engine had is left out.
  delivered_add(low + "/c4");
  delivered_add(low + "/c4");
  delivered_add(high + "/c1");
  EXPECT_EQ(home.read("engine-delivered.json"), "[\"" + std::min(low + "/c4", high + "/c1") + "\",\"" +
                                                    std::max(low + "/c4", high + "/c1") + "\"]");
  want.erase(want.begin() + 3);
  want.erase(want.begin() + 1);
  EXPECT_EQ(waiting_messages(own, delivered()), want);

  // A file that is not an array of texts counts as empty, and is rewritten.
  home.write("engine-delivered.json", "[\"a\", 1]");
  EXPECT_TRUE(delivered().empty());
  delivered_add("k/1");
  EXPECT_EQ(home.read("engine-delivered.json"), "[\"k/1\"]");
}

TEST(EngineBridge, DeliveryPassesHandOverInOrderAndSetAsideWhatCanNeverGo) {
  LocalService here;
  ASSERT_TRUE(here.node());
  const std::string good = guest_key();
  // The first message's guest is no key: it can never be handed over, and
  // must not hold back the one after it.
  guest_talk("not-a-guest-key", {{"never", "c1", 10}});
  guest_talk(good, {{"hello engine", "c2", 20}, {"and again", "c3", 30}});

  // No engine on this computer: nothing is tried, nothing recorded.
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_ENGINE_SOCK", (here.home().path() / "no-engine" / "engine.sock").string());
  here.run(deliver_waiting(here.node()));
  EXPECT_TRUE(delivered().empty());

  // An engine that is there but does not answer now: the pass stops at the
  // first message that could go, and nothing after it is taken either.
  const auto silent = here.home().path() / "engine.sock";
  std::ofstream(silent) << "";
  env.set("QIV_P2P_ENGINE_SOCK", silent.string());
  ::testing::internal::CaptureStderr();
  here.run(deliver_waiting(here.node()));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(delivered(), std::set<std::string>{"not-a-guest-key/c1"});
  EXPECT_NE(log.find("guest not-a-gu: a message set aside, its guest isn't a key"), std::string::npos) << log;
  EXPECT_NE(log.find("guest " + good.substr(0, 8) + ": message held in the talk until the engine is back"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("message held"), log.rfind("message held")) << "the pass went on after a held message";

  // With the engine listening, the waiting ones go in their order, once.
  EngineProcess engine;
  ASSERT_TRUE(engine.ready());
  env.set("QIV_P2P_ENGINE_SOCK", engine.socket().string());
  ::testing::internal::CaptureStderr();
  here.run(deliver_waiting(here.node()));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(delivered(), (std::set<std::string>{"not-a-guest-key/c1", good + "/c2", good + "/c3"}));
  // Two sessions per message: the device's, then the guest's proposal.
  auto seen = engine.records(4, std::chrono::seconds(30));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[1].dump().find("hello engine"), std::string::npos) << seen[1];
  EXPECT_NE(seen[3].dump().find("and again"), std::string::npos) << seen[3];
  here.run(deliver_waiting(here.node()));
  EXPECT_EQ(engine.records(5, std::chrono::seconds(2)).size(), 4u) << "a delivered message went again";
}

}  // namespace
}  // namespace qiv_p2p::serve
