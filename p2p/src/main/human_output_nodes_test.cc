// What a person reads for each command of the usage text, from the events
// real nodes send: four nodes (two devices of one owner, two people) are
// driven through the client in JSON mode, and each recorded event is shown
// as the human mode shows it. Where the renderer has a text of its own for
// a result, the result's values must land in it; every other result names
// each of its values; nothing with content is shown as nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/store.h"
#include "main/show.h"
#include "notes/notes.h"
#include "serve/features/testing/forwarding.h"
#include "serve/testing/nodes.h"
#include "support/async/channel.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using HumanOutput = NodesTest;

std::string shown(const json& event) {
  std::ostringstream out;
  show_at(event, out, qiv_p2p_base::store::now_ms());
  return out.str();
}

// Keys, talk and note ids: lower-case hexadecimal of 16 digits or more.
bool is_identifier(const std::string& text) {
  return text.size() >= 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every text and number inside `value` shows in `text` (an identifier by
// its first eight characters, as the listings write them), except the
// members named in `shown_otherwise`.
void names_each_value(const json& value, const std::string& text, const std::vector<std::string>& shown_otherwise,
                      const std::string& where) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "ev" || std::find(shown_otherwise.begin(), shown_otherwise.end(), name) != shown_otherwise.end())
        continue;
      names_each_value(member, text, shown_otherwise, where + "." + name);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) names_each_value(element, text, shown_otherwise, where + "[]");
  } else if (value.is_string()) {
    std::string want = value.get<std::string>();
    if (is_identifier(want)) want = want.substr(0, 8);
    EXPECT_NE(text.find(want), std::string::npos) << where << " " << want << " not in:\n" << text;
  } else if (value.is_number()) {
    EXPECT_NE(text.find(value.dump()), std::string::npos) << where << " " << value << " not in:\n" << text;
  }
}

struct Recorded {
  std::string command;
  std::vector<json> events;
};

// The JSON events of a client that keeps running (watch, forward, give)
// up to and with the first whose "ev" is `last`.
std::vector<json> events_until(Running& client, const std::string& last) {
  std::vector<json> events;
  while (auto line = client.next_line(60s)) {
    json event = json::parse(*line, nullptr, false);
    events.push_back(event);
    if (event.is_object() && event.value("ev", "") == last) break;
  }
  return events;
}

std::string note_made_in(const Node& stopped) {
  auto [sender, receiver] = support::async::channel<std::string>(std::numeric_limits<std::size_t>::max());
  qiv_p2p_notes::Notes notes(stopped.home() / "notes", std::move(sender));
  auto id = notes.create("for carol");
  EXPECT_TRUE(id) << id.error().to_string();
  return id ? *id : "";
}

TEST_F(HumanOutput, EveryCommandsResultFromRealNodesIsReadableText) {
  constexpr std::uint16_t kGivePort = 47395;
  EngineProcess engine;
  ASSERT_TRUE(engine.ready());
  Node a("alpha", {{"QIV_P2P_GIVE_HOST", "127.0.0.1"}, {"QIV_P2P_GIVE_PORT", std::to_string(kGivePort)}});
  Node b("beta", {{"QIV_P2P_ENGINE_SOCK", engine.socket().string()}});
  Node c("carol"), d("dora");
  const std::string note = note_made_in(a);
  ASSERT_FALSE(note.empty());
  for (Node* node : {&a, &b, &c, &d}) ASSERT_TRUE(node->start());

  std::vector<Recorded> recorded;
  auto record = [&](const Node& node, const std::vector<std::string>& words) {
    Ran ran = node.run_json(words);
    EXPECT_EQ(ran.status, 0) << ran << node.stderr_text();
    recorded.push_back({words[0], ran.events()});
    return ran.event("done");
  };

  Paired paired;
  ASSERT_TRUE(pair(a, b, paired));
  ASSERT_EQ(paired.join.status, 0) << paired.join;
  recorded.push_back({"invite", paired.invite.events()});
  recorded.push_back({"join", paired.join.events()});

  record(a, {"id"});
  record(a, {"devices"});
  record(a, {"about"});
  record(a, {"ping", "beta", "2"});
  const fs::path file = a.user_home() / "photo.jpg";
  std::ofstream(file) << "not really a photo";
  record(a, {"send", "beta", file.string()});
  const std::string hash = record(a, {"share", file.string()}).value("hash", "");
  record(a, {"files"});
  record(b, {"get", hash});
  const std::string talk = record(a, {"talk-new", "family", "beta"}).value("talk", "");
  record(a, {"say", talk, "hello"});
  record(a, {"talks"});
  record(a, {"talk", talk});
  record(a, {"relay-pass", "https://relay.example.org"});
  record(a, {"ask", "beta", "what now?"});
  record(a, {"answer"});
  {
    Running forward = a.start_client({"forward", "beta"}, {{"QIV_P2P_JSON", "1"}});
    recorded.push_back({"forward", events_until(forward, "forwarding")});
  }
  {
    Running watch = a.start_client({"watch"}, {{"QIV_P2P_JSON", "1"}});
    recorded.push_back({"watch", events_until(watch, "state")});
  }

  const std::string line = record(a, {"person-invite", "carol"}).value("line", "");
  record(c, {"person-join", line});
  record(a, {"circle"});
  record(a, {"people"});
  record(a, {"note-share", note, "carol"});
  // Carol's talk waits on alpha for the owner's yes.
  const std::string theirs = c.run_json({"talk-new", "games", "alpha"}).event("done").value("talk", "");
  ASSERT_EQ(c.run_json({"say", theirs, "your move"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return !a.run_json({"asks"}).event("done").value("asks", json::array()).empty(); },
                         60s))
      << a.stderr_text();
  record(a, {"asks"});
  record(a, {"allow", "carol", "chat"});
  record(a, {"deny", "carol", "notes"});

  const fs::path release = a.user_home() / "release";
  fs::create_directories(release);
  std::ofstream(release / "app.apk") << "the app";
  std::ofstream(release / "manifest.txt") << "Brannoc release manifest 1\n";
  std::ofstream(release / "manifest.sig") << "c2ln";
  {
    Running giving = a.start_client({"give", release.string(), "app.apk", "5"}, {{"QIV_P2P_JSON", "1"}});
    std::vector<json> gave = events_until(giving, "give");
    ASSERT_FALSE(gave.empty());
    record(d, {"take", gave.back().value("url", "")});
    std::vector<json> more = events_until(giving, "joined");
    gave.insert(gave.end(), more.begin(), more.end());
    recorded.push_back({"give", gave});
  }
  record(a, {"forget", "beta"});

  // Where the renderer has a text of its own: the command's values in it.
  const std::map<std::string, std::function<std::vector<std::string>(const json&)>> in_text = {
      {"id", [](const json& e) { return std::vector<std::string>{e.value("name", "") + " " + e.value("id", "")}; }},
      {"devices", [](const json& e) {
         return std::vector<std::string>{"This device: alpha " + e["me"].value("id", ""), "  beta ", " online "};
       }},
      {"about", [](const json&) { return std::vector<std::string>{"This device: ", "  beta "}; }},
      {"send", [](const json& e) {
         return std::vector<std::string>{"Sent to beta: " + e["bytes"].dump() + " bytes",
                                         "saved there as " + e.value("saved", "")};
       }},
      {"share", [](const json& e) { return std::vector<std::string>{"qiv-p2p get " + e.value("hash", "")}; }},
      {"files", [&](const json&) { return std::vector<std::string>{hash + "  photo.jpg (1 file)"}; }},
      {"get", [](const json& e) {
         return std::vector<std::string>{"Got it from alpha: " + e.value("saved", "")};
       }},
      {"talk-new", [](const json&) { return std::vector<std::string>{"talk family started ("}; }},
      {"say", [](const json& e) { return std::vector<std::string>{"said (line " + e["seq"].dump() + ")"}; }},
      {"talks", [](const json& e) {
         return std::vector<std::string>{"  family ", " " + e["talks"][0]["lines"].dump() + " lines, 2 members"};
       }},
      {"talk", [](const json&) { return std::vector<std::string>{"family\n", " hello\n"}; }},
      {"relay-pass", [](const json& e) { return std::vector<std::string>{e.value("pass", "") + "\n"}; }},
      {"invite", [](const json& e) { return std::vector<std::string>{"Joined: " + e.value("joined", "")}; }},
      {"join", [](const json& e) { return std::vector<std::string>{"Joined: " + e.value("joined", "")}; }},
      {"person-join", [](const json&) {
         return std::vector<std::string>{"In alpha's circle, brought in by alpha ("};
       }},
      {"take", [](const json&) { return std::vector<std::string>{"In alpha's circle, brought in by alpha"}; }},
      {"circle", [](const json&) { return std::vector<std::string>{"alpha's circle (", "  carol "}; }},
      {"forget", [](const json&) { return std::vector<std::string>{"Forgot beta\n"}; }},
  };
  // Results with no text elsewhere, and the members they show in another
  // form (times as ages or dates).
  const std::map<std::string, std::vector<std::string>> named = {
      {"people", {}}, {"asks", {"at"}},   {"allow", {}},         {"deny", {}},
      {"answer", {}}, {"ask", {}},        {"note-share", {}},    {"person-invite", {"until"}},
  };

  for (const auto& [command, events] : recorded) {
    SCOPED_TRACE(command);
    ASSERT_FALSE(events.empty());
    for (const json& event : events) {
      ASSERT_TRUE(event.is_object()) << event;
      const std::string ev = event.value("ev", "");
      // The client writes these as JSON itself.
      if (ev == "state") continue;
      const std::string text = shown(event);
      if (event.size() > 1) {
        EXPECT_FALSE(text.empty()) << event;
      }
      if (ev == "connected") {
        EXPECT_EQ(text.find("connected: -"), std::string::npos) << event;
      }
      if (ev != "done") continue;
      if (auto it = in_text.find(command); it != in_text.end()) {
        for (const auto& part : it->second(event)) EXPECT_NE(text.find(part), std::string::npos) << part << " not in:\n" << text;
      } else if (auto again = named.find(command); again != named.end()) {
        names_each_value(event, text, again->second, command);
      } else if (event.size() > 1) {
        ADD_FAILURE() << "no expectation for " << command << ": " << event;
      }
    }
  }
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
