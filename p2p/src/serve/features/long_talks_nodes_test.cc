// Long talks between two real nodes: a line said costs the nodes the same
// bytes read and written in a talk of thousands of lines as in a short
// one, and a talk longer than one exchange's page reaches a device that
// lacks it, page after page.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/store.h"
#include "base/testing/env_guard.h"
#include "serve/testing/nodes.h"
#include "serve/testing/page_channel.h"
#include "talk/talk.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qiv_p2p_talk::Talk;

class LongTalks : public NodesTest {};

// Bytes a process read and wrote through the system so far.
struct Io {
  std::uint64_t read = 0, written = 0;
};
Io io_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  Io io;
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "rchar:") io.read = value;
    if (name == "wchar:") io.written = value;
  }
  return io;
}

qiv_identity::Secret key_in(const Node& node) {
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_HOME", node.home().string());
  return *qiv_p2p_base::store::key();
}

Talk talk_in(const Node& node, const std::string& id) {
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_HOME", node.home().string());
  return *Talk::load(id);
}

void save_in(const Node& node, const Talk& talk) {
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_HOME", node.home().string());
  ASSERT_TRUE(talk.save());
}

// The talk `id` started with nothing said, then `lines` lines of 60 bytes
// by `who` in turn.
Talk grown(const Talk& started, const std::vector<const qiv_identity::Secret*>& who, std::size_t lines) {
  Talk talk = *Talk::from_start(*started.start_line());
  for (std::size_t i = 0; i < lines; ++i) {
    json body = {{"cmd", "made-" + std::to_string(i)},
                 {"text", fmt::format("line {:08} of a long talk, sixty bytes of words to say ..", i)}};
    auto line = talk.make(*who[i % who.size()], "say", body, 1'700'000'000'000 + i);
    talk.feeds[line.author].push_back(std::move(line));
  }
  return talk;
}

bool holds(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

std::string started_talk(Node& a, Node& b) {
  Paired paired;
  EXPECT_TRUE(start_paired(a, b, paired));
  Ran made = a.run_json({"talk-new", "Long", "laptop"});
  const std::string id = made.event("done").value("talk", "");
  EXPECT_EQ(id.size(), 64u) << made;
  const fs::path at_b = b.home() / "talks" / (id + ".lines");
  EXPECT_TRUE(wait_until([&] { return fs::exists(at_b); }, 30s)) << b.stderr_text();
  a.sigterm();
  b.sigterm();
  return id;
}

// In a talk of 4,000 lines (2 MB of file) each line said reads and
// writes a few kilobytes on both nodes: the line and its neighbours in the
// messages, not the talk. Listing the talks reads none of its lines.
TEST_F(LongTalks, ALineSaidCostsTheSameBytesInALongTalk) {
  Node a("desk"), b("laptop");
  const std::string id = started_talk(a, b);
  const auto ka = key_in(a), kb = key_in(b);
  const Talk talk = grown(talk_in(a, id), {&ka, &kb}, 4000);
  save_in(a, talk);
  save_in(b, talk);
  const fs::path at_b = b.home() / "talks" / (id + ".lines");
  ASSERT_GT(fs::file_size(at_b), 2'000'000u);
  ASSERT_TRUE(a.restart());
  ASSERT_TRUE(b.restart());
  // The first line opens the talk in both nodes, which reads it once.
  ASSERT_EQ(a.run_json({"say", id, "opening"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return holds(at_b, "\"opening\""); }, 30s)) << b.stderr_text();

  const Io a0 = io_of(a.pid()), b0 = io_of(b.pid());
  constexpr int kLines = 3;
  for (int i = 0; i < kLines; ++i) {
    const std::string text = "counted " + std::to_string(i);
    ASSERT_EQ(a.run_json({"say", id, text}).status, 0);
    ASSERT_TRUE(wait_until([&] { return holds(at_b, "\"" + text + "\""); }, 30s)) << b.stderr_text();
  }
  Ran listed = a.run_json({"talks"});
  ASSERT_EQ(listed.event("done")["talks"][0]["lines"], 4000 + 1 + kLines) << listed;
  const Io a1 = io_of(a.pid()), b1 = io_of(b.pid());
  const std::uint64_t bound = kLines * (std::uint64_t{64} << 10);
  EXPECT_LT(a1.read - a0.read, bound);
  EXPECT_LT(a1.written - a0.written, bound);
  EXPECT_LT(b1.read - b0.read, bound);
  EXPECT_LT(b1.written - b0.written, bound);
}

// With pages of 3,000 bytes a talk of 150 lines takes tens of exchanges:
// the device that lacks it gets the whole of it, and its `talk` command
// shows every line, a page at a time.
TEST_F(LongTalks, ATalkLongerThanAPageReachesADeviceThatLacksIt) {
  constexpr std::uint16_t kPagePort = 47391;
  Node a("desk", {{"QIV_P2P_TALK_PAGE_BYTES", "3000"}, {"QIV_P2P_HOST_PORT", "47390"}});
  Node b("laptop", {{"QIV_P2P_TALK_PAGE_BYTES", "3000"}, {"QIV_P2P_HOST_PORT", std::to_string(kPagePort)}});
  const std::string id = started_talk(a, b);
  const auto ka = key_in(a);
  const Talk talk = grown(talk_in(a, id), {&ka}, 150);
  save_in(a, talk);
  fs::remove(b.home() / "talks" / (id + ".lines"));
  ASSERT_TRUE(a.restart());
  ASSERT_TRUE(b.restart());
  ASSERT_EQ(a.run_json({"say", id, "the last line"}).status, 0);
  const fs::path at_b = b.home() / "talks" / (id + ".lines");
  ASSERT_TRUE(wait_until([&] { return fs::exists(at_b) && holds(at_b, "\"the last line\""); }, 60s))
      << b.stderr_text();
  // The client gets the talk's lines in pages too, each its own line of
  // the node's answer.
  Ran shown = b.run_json({"talk", id});
  ASSERT_EQ(shown.status, 0) << shown;
  std::vector<json> lines;
  std::size_t pages = 0;
  for (const auto& event : shown.events()) {
    if (!event.is_object() || !event.contains("lines")) continue;
    ++pages;
    EXPECT_EQ(event.value("from", 0u), lines.size());
    for (const auto& line : event["lines"]) lines.push_back(line);
  }
  EXPECT_GT(pages, 10u);
  ASSERT_EQ(lines.size(), 151u);
  EXPECT_EQ(lines.front()["text"], talk.said().front()->body["text"]);
  EXPECT_EQ(lines.back()["text"], "the last line");

  // And so does the page host, from where the page before ended.
  const std::string key = page_key_of(b, kPagePort);
  std::vector<json> viewed;
  for (json next = 0; next.is_number();) {
    const PageReply reply = page_get(kPagePort, key, fmt::format("/api/talk/{}?from={}", id, next.get<std::size_t>()));
    ASSERT_EQ(reply.status, 200) << reply;
    const json page = reply.json();
    EXPECT_EQ(page["count"], 151);
    EXPECT_EQ(page["from"], next);
    ASSERT_FALSE(page["lines"].empty()) << reply;
    for (const auto& line : page["lines"]) viewed.push_back(line["text"]);
    next = page["next"];
  }
  ASSERT_EQ(viewed.size(), 151u);
  EXPECT_EQ(viewed.back(), "the last line");
  EXPECT_EQ(page_get(kPagePort, key, "/api/talk/" + id + "?from=x").status, 400);
}

// The node that said a line closes each member's connection once its
// exchange is done: a member never holds it until its own idle bound (a
// group's lines would keep a connection a member open for seconds each).
TEST_F(LongTalks, TheDialerClosesATalkConnectionOnceItsExchangeIsDone) {
  const Env events = {{"QIV_LOG", "varrow::_events::conn=debug"}};
  Node a("desk", events), b("laptop", events);
  const std::string id = started_talk(a, b);
  ASSERT_TRUE(a.restart());
  // Connection ids start again with each life: only this one's are read.
  const std::size_t earlier = b.stderr_text().size();
  ASSERT_TRUE(b.restart());
  const fs::path at_b = b.home() / "talks" / (id + ".lines");
  for (const std::string text : {"one", "two", "three"}) {
    ASSERT_EQ(a.run_json({"say", id, text}).status, 0);
    ASSERT_TRUE(wait_until([&] { return holds(at_b, "\"" + text + "\""); }, 30s)) << b.stderr_text();
  }
  // How each talk connection the laptop answered ended, by connection id.
  const std::regex opened(R"(conn::connected: conn_id=(\d+) side=Server \S+ alpn=brannoc/talk/1)");
  const std::regex ended(R"(conn::closed: conn_id=(\d+) \S+ reason=([^\n]*))");
  auto endings = [&] {
    const std::string log = b.stderr_text().substr(earlier);
    std::map<std::string, std::string> by_id;
    for (std::sregex_iterator m(log.begin(), log.end(), opened), end; m != end; ++m) by_id[(*m)[1]] = "";
    for (std::sregex_iterator m(log.begin(), log.end(), ended), end; m != end; ++m)
      if (by_id.contains((*m)[1])) by_id[(*m)[1]] = (*m)[2];
    return by_id;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        auto by_id = endings();
        return by_id.size() >= 3 &&
               std::all_of(by_id.begin(), by_id.end(), [](const auto& e) { return !e.second.empty(); });
      },
      30s))
      << b.stderr_text();
  for (const auto& [conn, reason] : endings()) EXPECT_EQ(reason, "closed by peer application: code 0x0: done") << conn;
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
