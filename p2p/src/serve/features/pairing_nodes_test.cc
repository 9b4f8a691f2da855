// Pairing between real `qiv-p2p serve` processes, driven only through the
// client program: invite and join, the owners' answers, wrong codes, the
// guess limit under joins in parallel, an expired or replaced invite, and a
// join that takes the place of an older pairing of the same computer.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using Pairing = NodesTest;
using nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The ids in the node's device list.
std::vector<std::string> device_ids(const Node& node) {
  // A missing file and one that doesn't parse as a list both give no ids. Parsing with exceptions
  // off yields a discarded value, which the array check catches.
  std::ifstream in(node.home() / "devices.json");
  std::vector<std::string> ids;
  if (!in) return ids;
  json list = json::parse(in, nullptr, false);
  if (!list.is_array()) return ids;
  for (const auto& d : list) ids.push_back(d.value("id", ""));
  return ids;
}

// Whether the node's state shows `id` online within a while: each device
// reaches the other once they are paired.
bool sees_online(const Node& node, const std::string& id) {
  // Starts a watch client and reads its events until one state event lists the device as online,
  // for at most 20 seconds.
  Running watch = node.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  auto online = [&](const json& ev) {
    auto devices = ev.find("devices");
    // The order matters: the iterator may be used only after the check that the event has devices
    // at all.
    if (ev.value("ev", "") != "state" || devices == ev.end() || !devices->is_array()) return false;
    for (const auto& d : *devices) {
      if (d.value("id", "") == id && d.value("online", false)) return true;
    }
    return false;
  };
  // The wait gives an object just when an event matched, so anything else means the device never
  // showed up in time.
  return next_event(watch, online, 20s).is_object();
}

std::vector<json> events_named(const Ran& ran, std::string_view ev) {
  std::vector<json> out;
  for (const auto& e : ran.events()) {
    // The object check comes first because value() throws on JSON that isn't an object.
    if (e.is_object() && e.value("ev", "") == ev) out.push_back(e);
  }
  return out;
}

// An invite on `node` running in the background, up to its "invite" event.
struct Showing {
  Running client;
  std::string ticket, code;
};

// The owner's answer is handed to the client in its environment at the start, so it is fixed
// before any pictures appear. Gives nothing if the client's output stops before an invite event.
std::optional<Showing> show_invite(const Node& node, const std::string& answer = "y") {
  Showing s{node.start_client({"invite"}, {{"QIV_P2P_JSON", ""}, {"QIV_P2P_ANSWER", answer}}), "",
            ""};
  // The 30 seconds apply to each line and not to the whole wait. Lines before the invite event are
  // read and dropped.
  while (auto line = s.client.next_line(30s)) {
    json ev = json::parse(*line, nullptr, false);
    if (ev.is_object() && ev.value("ev", "") == "invite") {
      s.ticket = ev.value("ticket", "");
      s.code = ev.value("code", "");
      return s;
    }
  }
  return std::nullopt;
}

// Always differs from the given code: "000000" serves for every code except itself, and then
// "000001" is used.
std::string wrong(const std::string& code) {
  return code == "000000" ? "000001" : "000000";
}

TEST_F(Pairing, JoinPairsBothNodesWithTheSamePictures) {
  Node a("alpha"), b("beta");
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));  // the join's status is 0
  EXPECT_EQ(p.invite.status, 0) << p.invite;
  // No relays of its own: the address ticket.
  EXPECT_TRUE(p.ticket.starts_with("qivp2p1")) << p.ticket;
  ASSERT_EQ(p.code.size(), 6u);
  EXPECT_EQ(p.code.find_first_not_of("0123456789"), std::string::npos) << p.code;
  ASSERT_EQ(p.join_pictures.size(), 3u) << p.join;
  EXPECT_EQ(p.invite_pictures, p.join_pictures);
  // Each side names the other as its peer: the join shows a's id and the invite shows b's.
  EXPECT_EQ(p.join.event("pictures").value("peer", ""), a.id());
  EXPECT_EQ(p.invite.event("pictures").value("peer", ""), b.id());
  EXPECT_TRUE(p.join.event("connected").contains("path")) << p.join;

  json joined = p.join.event("done");
  // The whole event is compared, so a first pairing must not carry any extra field, such as one
  // about a replaced device.
  EXPECT_EQ(joined, (json{{"ev", "done"}, {"id", a.id()}, {"joined", "alpha"}})) << p.join;
  json shown = p.invite.event("done");
  EXPECT_EQ(shown, (json{{"ev", "done"}, {"id", b.id()}, {"joined", "beta"}})) << p.invite;
  EXPECT_EQ(device_ids(a), std::vector<std::string>{b.id()});
  EXPECT_EQ(device_ids(b), std::vector<std::string>{a.id()});
  // Being on both lists isn't enough; each node must also reach the other.
  EXPECT_TRUE(sees_online(a, b.id()));
  EXPECT_TRUE(sees_online(b, a.id()));
}

TEST_F(Pairing, AnOwnerWhoSaysNoKeepsNothingOnEitherSide) {
  Node a("alpha"), b("beta");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const json differ = {{"ev", "ended"}, {"why", "one side said the pictures differ; nothing kept"}};
  // Both rounds run on the same two nodes, with the refusal coming from the joining owner first
  // and the showing owner second. The second round also shows that a refused pairing doesn't block
  // a new invite.
  for (auto [a_says, b_says] : {std::pair{"y", "n"}, std::pair{"n", "y"}}) {
    Paired p;
    ASSERT_TRUE(pair(a, b, p, a_says, b_says));
    // An owner's no is a normal end for the client, so the status is 0 and the news comes in the
    // ended event.
    EXPECT_EQ(p.join.status, 0) << p.join;
    EXPECT_EQ(p.join.event("ended"), differ) << p.join;
    EXPECT_EQ(p.invite.event("ended"), differ) << p.invite;
    EXPECT_TRUE(device_ids(a).empty());
    EXPECT_TRUE(device_ids(b).empty());
  }
}

TEST_F(Pairing, AWrongCodeIsRefusedWithItsText) {
  Node a("alpha"), b("beta");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  auto shown = show_invite(a);
  ASSERT_TRUE(shown);
  // The wrong code is tried once with JSON output and once as plain text. That uses two of the
  // invite's three guesses and leaves one for the right code below.
  Ran join = b.run_json({"join", shown->ticket, wrong(shown->code)});
  EXPECT_EQ(join.status, 1) << join;
  EXPECT_EQ(join.event("error"),
            (json{{"ev", "error"}, {"kind", "WrongCode"}, {"why", "the code didn't match"}}))
      << join;
  Ran text = b.run({"join", shown->ticket, wrong(shown->code)});
  EXPECT_EQ(text.status, 1) << text;
  EXPECT_TRUE(contains(text.err, "the code didn't match")) << text;

  // The showing owner sees each failed try, and the invite still stands.
  auto line = shown->client.next_line(10s);
  // Reads the event of the first failed try; the second one's is left unread.
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line),
            (json{{"ev", "failed"}, {"peer", b.id()}, {"why", "the code didn't match"}}));
  Ran good = b.run_json({"join", shown->ticket, shown->code}, {{"QIV_P2P_ANSWER", "y"}});
  EXPECT_EQ(good.status, 0) << good;
  EXPECT_EQ(good.event("done").value("id", ""), a.id()) << good;
}

TEST_F(Pairing, JoinsInParallelGetThreeGuessesBetweenThem) {
  Node a("alpha"), b("beta"), c("gamma");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(c.start());
  auto shown = show_invite(a);
  ASSERT_TRUE(shown);
  std::vector<Running> joins;
  // Eight joins from two nodes compete for three guesses, so a limit kept per joining node would
  // let too many through.
  for (int i = 0; i < 4; ++i) {
    for (const Node* from : {&b, &c}) {
      joins.push_back(
          from->start_client({"join", shown->ticket, wrong(shown->code)}, {{"QIV_P2P_JSON", ""}}));
    }
  }
  int refused_codes = 0;
  for (auto& j : joins) {
    Ran ran = j.wait(60s);
    EXPECT_EQ(ran.status, 1) << ran;
    if (contains(ran.out, "the code didn't match")) ++refused_codes;
  }
  // From the joiners' side just an upper bound is checked; the exact three is checked in the
  // owner's events below.
  EXPECT_LE(refused_codes, 3);

  // The invite client ends by itself once the pairing is over, with status 0 although no device
  // joined.
  Ran invite = shown->client.wait(30s);
  EXPECT_EQ(invite.status, 0) << invite;
  EXPECT_EQ(events_named(invite, "failed").size(), 3u) << invite;
  EXPECT_EQ(invite.event("ended"), (json{{"ev", "ended"}, {"why", "three wrong codes"}})) << invite;

  // The right code comes too late: the invite is gone.
  Ran late = b.run_json({"join", shown->ticket, shown->code}, {{"QIV_P2P_ANSWER", "y"}});
  EXPECT_EQ(late.status, 1) << late;
  EXPECT_TRUE(contains(late.out, "no invite is showing")) << late;
  EXPECT_TRUE(device_ids(a).empty());
}

TEST_F(Pairing, AnExpiredInviteAdmitsNoJoin) {
  // Every long timer of A a hundred times shorter: its invite lasts 6 s.
  Node a("alpha", {{"QIV_P2P_TEST_TIME_DIVISOR", "100"}}), b("beta");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  auto shown = show_invite(a);
  ASSERT_TRUE(shown);
  // The sleep starts after the invite event was read, so the 6 seconds are over by at least half a
  // second when the join begins.
  std::this_thread::sleep_for(6500ms);
  Ran join = b.run_json({"join", shown->ticket, shown->code}, {{"QIV_P2P_ANSWER", "y"}});
  EXPECT_EQ(join.status, 1) << join;
  EXPECT_TRUE(contains(join.out, "no invite is showing")) << join;
  // The joiner is told just that no invite is showing; the node's error output also says who
  // tried.
  EXPECT_TRUE(contains(a.stderr_text(), "a join from " + b.id() + " with no invite showing"))
      << a.stderr_text();
  EXPECT_TRUE(device_ids(a).empty());
}

TEST_F(Pairing, ANewerInviteEndsTheOlderOneAndOnlyItsCodeWorks) {
  Node a("alpha"), b("beta");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  auto first = show_invite(a);
  ASSERT_TRUE(first);
  auto second = show_invite(a);
  ASSERT_TRUE(second);
  // Showing the second invite must end the first client without any join taking place.
  Ran replaced = first->client.wait(10s);
  EXPECT_EQ(replaced.status, 0) << replaced;
  EXPECT_EQ(replaced.event("ended"),
            (json{{"ev", "ended"}, {"why", "a newer invite replaced this one"}}))
      << replaced;

  // Two random codes may happen to be equal, and then the old one would rightly work, so this part
  // is skipped.
  if (first->code != second->code) {
    // The newer ticket goes with the older code, so the join reaches the standing invite and the
    // code is the one thing wrong. It costs one guess, which still leaves enough for the right
    // code.
    Ran old_code = b.run_json({"join", second->ticket, first->code});
    EXPECT_EQ(old_code.status, 1) << old_code;
    EXPECT_EQ(old_code.event("error").value("kind", ""), "WrongCode") << old_code;
  }
  Ran join = b.run_json({"join", second->ticket, second->code}, {{"QIV_P2P_ANSWER", "y"}});
  EXPECT_EQ(join.status, 0) << join;
  EXPECT_EQ(join.event("done").value("id", ""), a.id()) << join;
  EXPECT_EQ(second->client.wait(30s).event("done").value("id", ""), b.id());
}

// A computer set up afresh under its old name: the join keeps it in place
// of the old pairing and says so.
TEST_F(Pairing, AJoinThatReplacesAnOlderPairingSaysWhose) {
  Node a("alpha"), b("beta");
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  // The old node has to be gone, and stop cleanly, before another takes its name.
  ASSERT_EQ(a.sigterm(), 0);

  // A second node with the same name but a different id, which is what makes it look like the same
  // computer set up afresh.
  Node fresh("alpha");
  ASSERT_TRUE(fresh.start());
  auto shown = show_invite(fresh);
  ASSERT_TRUE(shown);
  // Run without JSON, because the wording shown to a person is what is checked. It names the old
  // device by the first eight characters of its id.
  Ran join = b.run({"join", shown->ticket, shown->code}, {{"QIV_P2P_ANSWER", "y"}});
  EXPECT_EQ(join.status, 0) << join;
  EXPECT_TRUE(contains(join.out, "Joined: alpha\nreplaced alpha (" + a.id().substr(0, 8) + ")\n"))
      << join;
  // The old id must be gone from b's list, not merely joined there by the new one.
  EXPECT_EQ(device_ids(b), std::vector<std::string>{fresh.id()});
  EXPECT_TRUE(contains(b.stderr_text(), "alpha (" + fresh.id().substr(0, 8) +
                                            ") takes the place of the old alpha (" +
                                            a.id().substr(0, 8) + ")"))
      << b.stderr_text();
  // Lets the invite client finish before the nodes are torn down; its result isn't checked here.
  shown->client.wait(30s);
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
