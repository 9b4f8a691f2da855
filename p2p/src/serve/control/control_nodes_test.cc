// The control commands of identity and device checks on real `qiv-p2p
// serve` processes, driven through the client program (and, for what no
// client sends, the control socket itself): id, devices, ping, about and
// watch, alone and between paired nodes.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serve/testing/nodes.h"
#include "support/testing/stream_socket.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using ControlNodes = NodesTest;
using nlohmann::json;

// A raw client of the control socket: writes `bytes` (as far as the node
// takes them) and gives what the node wrote back until it closed.
std::string raw_session(const Node& node, const std::string& bytes) {
  int fd = support::testing::connect_unix((node.home() / "sock").string());
  if (fd < 0) return "connect failed";
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  support::testing::send_whole(fd, bytes);  // as far as the node takes them
  ::shutdown(fd, SHUT_WR);
  std::string back = support::testing::read_to_close(fd);
  ::close(fd);
  return back;
}

TEST_F(ControlNodes, ANodeAlone) {
  Node a("alpha");
  ASSERT_TRUE(a.start());

  Ran id = a.run_json({"id"});
  ASSERT_EQ(id.status, 0) << id;
  json done = id.event("done");
  EXPECT_EQ(done["id"], a.id());
  EXPECT_EQ(done["name"], "alpha");
  EXPECT_EQ(done["addr"]["id"], a.id());

  Ran devices = a.run_json({"devices"});
  ASSERT_EQ(devices.status, 0) << devices;
  EXPECT_EQ(devices.event("done")["devices"], json::array());
  EXPECT_EQ(devices.event("done")["me"]["id"], a.id());

  Ran ping = a.run_json({"ping", "nobody"});
  EXPECT_EQ(ping.status, 1) << ping;
  EXPECT_EQ(ping.event("error")["why"], "no such device") << ping;

  // A request line over 64 MiB is refused, and the node goes on.
  std::string huge((std::size_t{64} << 20) + 1, 'x');
  EXPECT_EQ(raw_session(a, huge),
            R"({"ev":"error","kind":"Other","why":"request line over 64 MiB"})"
            "\n");
  EXPECT_EQ(a.run_json({"id"}).status, 0);
  // Only the first request of a connection is answered.
  std::string two = raw_session(a, "{\"cmd\":\"ID\"}\n{\"cmd\":\"id\"}\n");
  EXPECT_EQ(two, R"({"ev":"error","kind":"Other","why":"no command \"ID\""})"
                 "\n");
  EXPECT_TRUE(a.running());
}

// Clients that connect and wait before they ask hold up no other client:
// each is answered once its request is whole, however it comes in pieces,
// while `id` is answered meanwhile.
TEST_F(ControlNodes, ClientsThatWaitHoldUpNoOther) {
  Node a("alpha");
  ASSERT_TRUE(a.start());
  const std::string sock = (a.home() / "sock").string();
  std::vector<int> waiting;
  for (int i = 0; i < 50; ++i) {
    int fd = support::testing::connect_unix(sock);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  EXPECT_EQ(a.run_json({"id"}).status, 0);
  for (int fd : waiting) ASSERT_TRUE(support::testing::send_whole(fd, "{\"cmd\":"));
  EXPECT_EQ(a.run_json({"id"}).status, 0);
  for (int fd : waiting) {
    ASSERT_TRUE(support::testing::send_whole(fd, "\"id\"}\n"));
    ::shutdown(fd, SHUT_WR);
    json done = json::parse(support::testing::read_to_close(fd), nullptr, false);
    ::close(fd);
    EXPECT_EQ(done.value("ev", ""), "done") << done;
    EXPECT_EQ(done.value("id", ""), a.id());
  }
  EXPECT_TRUE(a.running());
}

// The watch client's next state snapshot that `holds`, within `bound`.
template <class F>
json next_state(Running& watch, F holds, std::chrono::milliseconds bound) {
  return next_event(
      watch, [&](const json& ev) { return ev.value("ev", "") == "state" && holds(ev); }, bound);
}

TEST_F(ControlNodes, PairedNodesSeeAndAskEachOther) {
  Node a("alpha"), b("beta");
  fs::create_directories(b.home());
  std::ofstream(b.home() / "about.json") << R"({"model":"beta box"})";
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());

  Running watch = a.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  json alone = next_state(
      watch, [](const json&) { return true; }, 30s);
  ASSERT_TRUE(alone.is_object()) << "no first snapshot";
  EXPECT_EQ(alone["me"]["name"], "alpha");
  EXPECT_EQ(alone["devices"], json::array());

  Paired p;
  ASSERT_TRUE(pair(a, b, p));
  ASSERT_EQ(p.join.status, 0) << p.join;

  // The watch sees the new device come online.
  json seen = next_state(
      watch,
      [&](const json& s) {
        return s["devices"].size() == 1 && s["devices"][0]["id"] == b.id() &&
               s["devices"][0]["online"] == true;
      },
      30s);
  ASSERT_TRUE(seen.is_object()) << a.stderr_text();
  EXPECT_EQ(seen["devices"][0]["name"], "beta");
  EXPECT_EQ(seen["devices"][0]["path"]["via"], "direct");

  Ran devices = a.run_json({"devices"});
  ASSERT_EQ(devices.status, 0) << devices;
  json listed = devices.event("done")["devices"];
  ASSERT_EQ(listed.size(), 1u) << devices;
  EXPECT_EQ(listed[0]["id"], b.id());
  EXPECT_EQ(listed[0]["online"], true) << devices;
  EXPECT_EQ(listed[0]["path"]["via"], "direct") << devices;
  EXPECT_TRUE(listed[0]["seen"].is_number_unsigned()) << devices;

  Ran ping = a.run_json({"ping", "beta", "2"});
  ASSERT_EQ(ping.status, 0) << ping;
  auto events = ping.events();
  ASSERT_EQ(events.size(), 4u) << ping;
  EXPECT_EQ(events[0]["ev"], "connected");
  EXPECT_EQ(events[1]["ev"], "pong");
  EXPECT_EQ(events[2]["n"], 2);
  EXPECT_EQ(events[3], json({{"ev", "done"}}));

  Ran about = a.run_json({"about"});
  ASSERT_EQ(about.status, 0) << about;
  json asked = about.event("done")["devices"];
  ASSERT_EQ(asked.size(), 1u) << about;
  EXPECT_EQ(
      asked[0],
      json({{"name", "beta"}, {"id", b.id()}, {"fresh", true}, {"about", {{"model", "beta box"}}}}))
      << about;
  // B asked back: A has no about record of its own, an empty object.
  Ran back = b.run_json({"about"});
  ASSERT_EQ(back.status, 0) << back;
  EXPECT_EQ(back.event("done")["devices"][0]["about"], json::object()) << back;
  EXPECT_EQ(back.event("done")["me"], json({{"model", "beta box"}})) << back;
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
