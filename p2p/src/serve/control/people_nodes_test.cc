// People, the Circle and talks between real nodes: a person comes into the
// Circle with an invite line and both sides know each other; invites that
// ran out or belong to another Circle are refused; a talk of three nodes
// (two devices of one owner and a person's) carries every line to all of
// them, also a line said while one was away; a person's talk waits for the
// owner's `allow`.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/circle_log.h"
#include "base/devices.h"
#include "base/people.h"
#include "base/store.h"
#include "base/testing/env_guard.h"
#include "serve/testing/nodes.h"
#include "serve/testing/page_channel.h"
#include "support/testing/stream_socket.h"
#include "identity/key.h"
#include "talk/talk.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;
namespace circle = qiv_p2p_base::circle;

const Env kFast = {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}};

class People : public NodesTest {};

// `person-invite` on `inviter`, `person-join` on `joiner`; the join's run.
Ran join_circle(Node& inviter, Node& joiner) {
  Ran invite = inviter.run_json({"person-invite", joiner.name()});
  EXPECT_EQ(invite.status, 0) << invite;
  return joiner.run_json({"person-join", invite.event("done").value("line", "")});
}

std::vector<std::string> ids_in(const Ran& ran, const char* list) {
  std::vector<std::string> ids;
  for (const auto& entry : ran.event("done").value(list, json::array())) ids.push_back(entry.value("id", ""));
  return ids;
}

// The texts of a talk's lines as `node` shows them, in their order.
std::vector<std::string> texts(const Node& node, const std::string& talk) {
  Ran shown = node.run_json({"talk", talk});
  std::vector<std::string> out;
  for (const auto& line : shown.event("done").value("lines", json::array()))
    out.push_back(line.value("text", ""));
  return out;
}

bool holds_texts(const Node& node, const std::string& talk, const std::vector<std::string>& want) {
  auto have = texts(node, talk);
  for (const auto& text : want) {
    if (std::find(have.begin(), have.end(), text) == have.end()) return false;
  }
  return true;
}

// An invite signed with `node`'s key but not one its Circle would take:
// `change` spoils it. Made in this process from the node's own key file.
std::string spoiled_invite(const Node& node, const std::string& good_line,
                           const std::function<circle::Invite(const qiv_identity::Secret&, const circle::Invite&)>& change) {
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_HOME", node.home().string());
  auto good = qiv_p2p_base::people::parse_invite(good_line);
  EXPECT_TRUE(good.has_value());
  auto key = qiv_p2p_base::store::key();
  EXPECT_TRUE(key.has_value());
  return qiv_p2p_base::people::invite_line(change(*key, *good));
}

TEST_F(People, AnInvitedPersonAndTheInviterKnowEachOther) {
  Node a("alpha"), c("carol");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  EXPECT_EQ(a.run_json({"circle"}).event("error").value("why", ""),
            "no Circle yet: give Brannoc to someone to start one");

  Ran joined = join_circle(a, c);
  ASSERT_EQ(joined.status, 0) << joined;
  EXPECT_TRUE(joined.event("connected").contains("path")) << joined;
  EXPECT_EQ(joined.event("done"), (json{{"ev", "done"}, {"by", "alpha"}, {"joined", "alpha's circle"}, {"members", 2}}));

  EXPECT_EQ(ids_in(a.run_json({"people"}), "people"), std::vector<std::string>{c.id()});
  EXPECT_EQ(ids_in(c.run_json({"people"}), "people"), std::vector<std::string>{a.id()});
  for (const Node* node : {&a, &c}) {
    json state = node->run_json({"circle"}).event("done");
    EXPECT_EQ(state.value("entries", 0), 2) << state;
    EXPECT_EQ(state["state"]["name"], "alpha's circle") << state;
    EXPECT_TRUE(state["state"]["members"].contains(a.id())) << state;
    EXPECT_TRUE(state["state"]["members"].contains(c.id())) << state;
  }
  // Both see the other online once presence has reached it.
  EXPECT_TRUE(wait_until([&] {
    auto list = a.run_json({"people"}).event("done").value("people", json::array());
    return !list.empty() && list[0].value("online", false);
  }, 60s));
}

TEST_F(People, InvitesThatRanOutOrAreForAnotherCircleAreRefused) {
  Node a("alpha"), c("carol");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  Ran invite = a.run_json({"person-invite", "carol"});
  ASSERT_EQ(invite.status, 0) << invite;
  const std::string line = invite.event("done").value("line", "");

  const std::string expired = spoiled_invite(a, line, [](const qiv_identity::Secret& key, const circle::Invite& good) {
    auto log = circle::Log::start(key, "unused", "alpha", "computer", 1);
    circle::Invite late = good;
    late.until = 1000;
    late.sig = circle::sign(key, circle::kInvitePrefix, circle::fields(late, false));
    (void)log;
    return late;
  });
  const std::string elsewhere = spoiled_invite(a, line, [](const qiv_identity::Secret& key, const circle::Invite& good) {
    auto other = circle::Log::start(key, "another circle", "alpha", "computer", 1);
    return *other.invite(key, "carol", good.until, good.reach);
  });
  struct Case {
    std::string line, why;
  };
  for (const Case& c_ : {Case{expired, "the giver refused: this invite has expired"},
                         Case{elsewhere, "the giver refused: this invite is for another Circle"}}) {
    Ran refused = c.run_json({"person-join", c_.line});
    EXPECT_NE(refused.status, 0) << refused;
    EXPECT_EQ(refused.event("error").value("why", ""), c_.why) << refused;
  }
  EXPECT_EQ(ids_in(c.run_json({"people"}), "people"), std::vector<std::string>{});
  EXPECT_EQ(ids_in(a.run_json({"people"}), "people"), std::vector<std::string>{});
  EXPECT_NE(c.run_json({"circle"}).event("error"), nullptr);
  // The good invite still works after them.
  Ran joined = c.run_json({"person-join", line});
  EXPECT_EQ(joined.status, 0) << joined;
}

// Who `node` knows each device by: its own name, its devices', its
// people's.
std::map<std::string, std::string> names_on(const Node& node) {
  std::map<std::string, std::string> names{{node.id(), node.name()}};
  for (const auto& person : node.run_json({"people"}).event("done").value("people", json::array()))
    names[person.value("id", "")] = person.value("name", "");
  for (const auto& device : node.run_json({"devices"}).event("done").value("devices", json::array()))
    names[device.value("id", "")] = device.value("name", "");
  return names;
}

// Whether a view's `from` for `author` is the name `names` know it by;
// a device they don't know may go by what the talk recorded for it.
::testing::AssertionResult named_as_known(const std::map<std::string, std::string>& names, const json& view) {
  auto it = names.find(view.value("author", ""));
  if (it == names.end() || view.value("from", "") == it->second) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "shown as \"" << view.value("from", "") << "\", known as \"" << it->second
                                       << "\": " << view;
}

TEST_F(People, ATalkOfThreeReachesEveryoneAndWaitsForAllow) {
  constexpr std::uint16_t kPagePort = 47389;
  Env alpha_env = kFast;
  alpha_env.emplace_back("QIV_P2P_HOST_PORT", std::to_string(kPagePort));
  Node a("alpha", alpha_env), b("beta", kFast), c("carol", kFast);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(c.start());
  Paired paired;
  ASSERT_TRUE(pair(a, b, paired));
  ASSERT_EQ(paired.join.status, 0) << paired.join;
  ASSERT_EQ(join_circle(a, c).status, 0);

  Ran started = a.run_json({"talk-new", "family", "beta, carol"});
  ASSERT_EQ(started.status, 0) << started;
  const std::string talk = started.event("done").value("talk", "");
  EXPECT_EQ(started.event("done")["members"], (json{a.id(), b.id(), c.id()}));
  ASSERT_EQ(a.run_json({"say", talk, "from alpha"}).status, 0);

  // Carol's node holds the talk of a person it has not let in yet.
  ASSERT_TRUE(wait_until([&] {
    return !c.run_json({"asks"}).event("done").value("asks", json::array()).empty();
  }, 60s)) << c.stderr_text();
  json ask = c.run_json({"asks"}).event("done")["asks"][0];
  EXPECT_EQ(ask.value("name", ""), "alpha");
  EXPECT_EQ(ask.value("kind", ""), "talk");
  EXPECT_FALSE(ask.contains("start"));
  EXPECT_NE(c.run_json({"talk", talk}).event("error"), nullptr);
  Ran allowed = c.run_json({"allow", "alpha", "chat"});
  ASSERT_EQ(allowed.status, 0) << allowed;
  EXPECT_EQ(allowed.event("done"), (json{{"allowed", "chat"}, {"came", 1}, {"ev", "done"}, {"from", "alpha"}}));
  EXPECT_EQ(c.run_json({"asks"}).event("done")["asks"], json::array());

  ASSERT_TRUE(wait_until([&] { return holds_texts(b, talk, {"from alpha"}); }, 60s)) << b.stderr_text();
  ASSERT_TRUE(wait_until([&] { return holds_texts(c, talk, {"from alpha"}); }, 60s)) << c.stderr_text();
  ASSERT_EQ(b.run_json({"say", talk, "from beta"}).status, 0);
  ASSERT_EQ(c.run_json({"say", talk, "from carol"}).status, 0);
  const std::vector<std::string> all = {"from alpha", "from beta", "from carol"};
  for (const Node* node : {&a, &b, &c})
    EXPECT_TRUE(wait_until([&] { return holds_texts(*node, talk, all); }, 60s))
        << node->name() << ": " << node->stderr_text();

  // Every device of the talk is shown by the name each node knows it by
  // (alpha knows beta as its own device and carol as a person), in the
  // talk's lines and in the page's talks and lines.
  EXPECT_EQ(names_on(a)[c.id()], "carol");
  for (const Node* node : {&a, &b, &c}) {
    const auto names = names_on(*node);
    for (const auto& line : node->run_json({"talk", talk}).event("done").value("lines", json::array()))
      EXPECT_TRUE(named_as_known(names, line)) << node->name();
  }
  const std::string page_key = page_key_of(a, kPagePort);
  ASSERT_EQ(page_key.size(), 64u) << a.stderr_text();
  const json views = page_get(kPagePort, page_key, "/api/talks").json();
  ASSERT_TRUE(views.contains("talks")) << views;
  bool seen = false;
  for (const auto& view : views["talks"]) {
    if (view.value("talk", "") != talk) continue;
    seen = true;
    EXPECT_EQ(view["members"], (json{"alpha", "beta", "carol"})) << view;
  }
  EXPECT_TRUE(seen) << views;
  const json lines = page_get(kPagePort, page_key, "/api/talk/" + talk).json();
  ASSERT_EQ(lines.value("lines", json::array()).size(), all.size()) << lines;
  for (const auto& line : lines["lines"]) EXPECT_TRUE(named_as_known(names_on(a), line));

  // A line said while beta is away reaches it when it comes back.
  ASSERT_EQ(b.sigterm(), 0);
  ASSERT_EQ(a.run_json({"say", talk, "while away"}).status, 0);
  ASSERT_TRUE(b.restart());
  EXPECT_TRUE(wait_until([&] { return holds_texts(b, talk, {"while away"}); }, 60s)) << b.stderr_text();

  // A talk that carol starts waits on alpha for the owner's yes.
  Ran theirs = c.run_json({"talk-new", "games: chess", "alpha"});
  ASSERT_EQ(theirs.status, 0) << theirs;
  const std::string chess = theirs.event("done").value("talk", "");
  ASSERT_EQ(c.run_json({"say", chess, "your move"}).status, 0);
  ASSERT_TRUE(wait_until([&] {
    return !a.run_json({"asks"}).event("done").value("asks", json::array()).empty();
  }, 60s)) << a.stderr_text();
  EXPECT_NE(a.run_json({"talk", chess}).event("error"), nullptr);
  EXPECT_NE(a.stderr_text().find("offers \"games: chess\" (games): asked"), std::string::npos) << a.stderr_text();
  Ran yes = a.run_json({"allow", "carol", "games"});
  ASSERT_EQ(yes.status, 0) << yes;
  EXPECT_EQ(yes.event("done").value("came", 0), 1) << yes;
  EXPECT_TRUE(wait_until([&] { return holds_texts(a, chess, {"your move"}); }, 60s)) << a.stderr_text();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a person's offers may make the owner's node hold is bounded in
// bytes, for one ask and for all of them, and the offering device is told
// why an offer was not held.
TEST_F(People, HeldOffersAreBoundedInBytes) {
  Node a("alpha", kFast), c("carol", kFast);
  // Others' asks already fill the file to just below its total.
  json others = json::array();
  std::size_t held = 0;
  for (int i = 0; held + 70'000 < qiv_p2p_base::people::kAsksBytes; ++i) {
    json ask = {{"from", fmt::format("{:064x}", i + 1)}, {"app", "chat"}, {"kind", "talk"},
                {"id", fmt::format("t{}", i)}, {"what", std::string(60'000, 'w')}, {"at", 1}};
    held += ask.dump().size();
    others.push_back(std::move(ask));
  }
  json last = {{"from", fmt::format("{:064x}", 0xffff)}, {"app", "chat"}, {"kind", "talk"}, {"id", "last"}, {"at", 1}};
  last["what"] = std::string(qiv_p2p_base::people::kAsksBytes - held - last.dump().size() - 40, 'w');
  others.push_back(last);
  write_text(a.home() / "asks.json", others.dump());
  const std::size_t asks_before = others.size();

  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  ASSERT_EQ(join_circle(a, c).status, 0);

  // An offer larger than one ask may be (its name is kept twice, as the
  // ask's text and in its start line, which itself stays under the start
  // line's bound), then an ordinary one that the full file has no room for.
  const std::vector<std::pair<std::string, std::string>> offers = {
      {"games: " + std::string(qiv_p2p_base::people::kAskBytes / 2 + 1000, 'g'),
       "one may take"},
      {"games: chess", "allow or deny some first"}};
  for (const auto& [name, why] : offers) {
    Ran theirs = c.run_json({"talk-new", name, "alpha"});
    ASSERT_EQ(theirs.status, 0) << theirs;
    const std::string talk = theirs.event("done").value("talk", "");
    ASSERT_EQ(c.run_json({"say", talk, "your move"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return c.stderr_text().find(why) != std::string::npos; }, 60s))
        << why << "\n" << c.stderr_text();
  }
  std::ifstream file(a.home() / "asks.json");
  json kept = json::parse(file, nullptr, false);
  ASSERT_TRUE(kept.is_array());
  EXPECT_EQ(kept.size(), asks_before);
}

TEST_F(People, AllowKeepsTheAsksItCouldNotServeAndATalkFileThatDoesNotReadIsSetAside) {
  Node a("alpha");
  ASSERT_TRUE(a.start());
  // A person with two held talks in one app; the second ask is damaged.
  auto person = qiv_identity::Secret::generate();
  const std::string id = person.public_key().to_string();
  qiv_p2p_base::store::Device record{id, "dora", "computer", std::nullopt, 1, std::nullopt, std::nullopt,
                                     std::nullopt};
  write_text(a.home() / "people.json", qiv_p2p_base::store::devices_text({record}));
  auto talk = qiv_p2p_talk::Talk::start(person, "chat: hi", {a.id()}, {}, 1000);
  json asks = json::array();
  asks.push_back({{"from", id}, {"app", "chat"}, {"kind", "talk"}, {"id", talk.id}, {"what", "chat: hi"},
                  {"at", 1}, {"start", talk.start_line()->to_value()}});
  asks.push_back({{"from", id}, {"app", "chat"}, {"kind", "talk"}, {"id", "x"}, {"what", "broken"},
                  {"at", 2}, {"start", json::object()}});
  write_text(a.home() / "asks.json", asks.dump());
  // A file in the talk's place that no longer reads.
  write_text(a.home() / "talks" / (talk.id + ".json"), "{not json");

  Ran allowed = a.run_json({"allow", "dora", "chat"});
  EXPECT_NE(allowed.status, 0) << allowed;
  EXPECT_NE(allowed.event("error").value("why", "").find("missing field"), std::string::npos) << allowed;
  // The served ask is gone, the other waits for the next allow.
  json left = a.run_json({"asks"}).event("done")["asks"];
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_EQ(left[0].value("what", ""), "broken");
  EXPECT_EQ(left[0].value("name", ""), "dora");
  // The talk was made from its start line; the old file was kept aside.
  Ran shown = a.run_json({"talk", talk.id});
  EXPECT_EQ(shown.event("done").value("name", ""), "chat: hi") << shown;
  EXPECT_TRUE(std::filesystem::exists(a.home() / "talks" / (talk.id + ".damaged")));
  EXPECT_NE(a.stderr_text().find("its file didn't read"), std::string::npos) << a.stderr_text();

  Ran denied = a.run_json({"deny", "dora", "chat"});
  EXPECT_EQ(denied.event("done"), (json{{"denied", 1}, {"ev", "done"}}));
  EXPECT_EQ(a.run_json({"allow", "dora", "  "}).event("error").value("why", ""), "say which app");
  EXPECT_EQ(a.run_json({"allow", "nobody", "chat"}).event("error").value("why", ""), "no person nobody");
}

bool port_answers(std::uint16_t port) {
  int fd = support::testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Lines of a running client until one whose "ev" is `ev`; it, or null.
json until_event(Running& client, std::string_view ev, std::vector<json>& seen) {
  while (auto line = client.next_line(60s)) {
    json event = json::parse(*line, nullptr, false);
    seen.push_back(event);
    if (event.is_object() && event.value("ev", "") == ev) return event;
  }
  return nullptr;
}

TEST_F(People, AFriendTakesTheGiverPagesInviteAndTheGiverSeesThemJoin) {
  constexpr std::uint16_t kPort = 47391;
  Node a("alpha", {{"QIV_P2P_GIVE_HOST", "127.0.0.1"}, {"QIV_P2P_GIVE_PORT", std::to_string(kPort)}});
  Node c("carol");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  const std::filesystem::path release = a.user_home() / "release";
  std::filesystem::create_directories(release);
  std::ofstream(release / "app.apk") << "the app";
  std::ofstream(release / "manifest.txt") << "Brannoc release manifest 1\n";

  // A release without its signature is refused before any Circle is made.
  Ran unsigned_ = a.run_json({"give", release.string(), "app.apk"});
  EXPECT_EQ(unsigned_.event("error").value("why", ""),
            "no manifest.sig in " + release.string() + " (sign it with tools/release/sign)");
  EXPECT_NE(a.run_json({"circle"}).event("error"), nullptr);
  std::ofstream(release / "manifest.sig") << "c2ln";

  // No time at all: the page opens and the session ends at once.
  Ran over = a.run_json({"give", release.string(), "app.apk", "0"});
  EXPECT_EQ(over.status, 0) << over;
  EXPECT_NE(over.event("give"), nullptr) << over;
  EXPECT_EQ(over.event("ended").value("why", ""), "the invite ended") << over;

  std::vector<json> seen;
  {
    Running giving = a.start_client({"give", release.string(), "app.apk", "5"}, {{"QIV_P2P_JSON", "1"}});
    json shown = until_event(giving, "give", seen);
    ASSERT_NE(shown, nullptr);
    const std::string url = shown.value("url", "");
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(kPort) + "/")) << url;
    EXPECT_EQ(shown.value("circle", ""), "alpha's circle");

    Ran taken = c.run_json({"take", url});
    ASSERT_EQ(taken.status, 0) << taken << a.stderr_text();
    EXPECT_EQ(taken.event("done").value("by", ""), "alpha");
    json joined = until_event(giving, "joined", seen);
    EXPECT_EQ(joined, (json{{"ev", "joined"}, {"name", "carol"}}));
    bool asked = false;
    for (const auto& event : seen) asked = asked || (event.is_object() && event.value("ev", "") == "asked");
    EXPECT_TRUE(asked);
    EXPECT_TRUE(port_answers(kPort));
  }
  // The client went: the session stops and the page with it.
  EXPECT_TRUE(wait_until([&] { return !port_answers(kPort); }, 30s));
  EXPECT_EQ(ids_in(a.run_json({"people"}), "people"), std::vector<std::string>{c.id()});
}

// A person joins under the founder's own name: a command that names
// "alpha" on the founder's node could mean either, so it is refused with
// both and their key prefixes, and the joiner's id prefix names it.
TEST_F(People, ANameMoreThanOneHoldsIsRefusedAndTheIdIsTaken) {
  Node a("alpha"), c("alpha");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  ASSERT_EQ(join_circle(a, c).status, 0);

  for (const auto& args : std::vector<std::vector<std::string>>{{"talk-new", "chat", "alpha"},
                                                                 {"allow", "alpha", "chat"}}) {
    Ran refused = a.run_json(args);
    EXPECT_NE(refused.status, 0) << refused;
    EXPECT_EQ(refused.event("error").value("why", ""),
              fmt::format("alpha could be any of: alpha ({}, this device), alpha ({}); name one by its id",
                          a.id().substr(0, 8), c.id().substr(0, 8)))
        << args[0] << refused;
  }
  Ran started = a.run_json({"talk-new", "chat", c.id().substr(0, 12)});
  ASSERT_EQ(started.status, 0) << started;
  EXPECT_EQ(started.event("done")["members"], (json{a.id(), c.id()}));
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
