/*
 * Runs the ping, devices and about commands inside the test process and compares the events they
 * write. A LocalService is the node under test, and OtherDevice is a second endpoint that answers
 * it over real connections; unreachable() makes the record of a device that can't be dialed. A
 * test first puts device records into the store, then sends a request through ask(), because the
 * commands find their devices there.
 */
#include "serve/control/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "base/store.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/build_text.h"
#include "serve/control/identity.h"
#include "serve/control/testing/local_peer.h"
#include "serve/control/testing/local_service.h"
#include "serve/control/testing/memory_lines.h"
#include "serve/protocols.h"
#include "serve/tasks/introductions.h"
#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "varrow/endpoint/accept.h"

namespace qiv_p2p::serve {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using qiv_p2p_base::store::Device;
using namespace std::chrono_literals;

// Another device, in the test's own process: an endpoint of its own that
// answers pings with "here!" (not what was sent: the pinger must not
// care) and about questions with whatever `about` holds.
class OtherDevice {
 public:
  // The protocol list decides what this device accepts; a test leaves one out to play a device
  // that lacks it. The handler captures the shared state and not `this`, so an answer still
  // running keeps alive what it reads.
  explicit OtherDevice(testing::LocalService& node,
                       std::vector<std::string> protocols = alpn::all())
      : peer_(node, std::move(protocols), [state = state_](varrow::endpoint::Connection c) {
          return answer(std::move(c), state);
        }) {}

  // A record for the node's store that carries this endpoint's address, so dials to it arrive
  // here.
  Device record(std::string name) const {
    Device d = testing::device_record(peer_.endpoint(), std::move(name));
    d.kind = "mac";
    return d;
  }
  // Takes effect from the next about connection on: an answer copies the text before it starts to
  // send.
  void set_about(std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->about = std::move(bytes);
  }

 private:
  struct State {
    std::mutex mutex;
    std::string about = "{}";
  };

  // Serves one ping per stream until the pinger closes the connection, which makes accept_bi fail
  // and ends the loop.
  static Task<void> pong(varrow::endpoint::Connection connection) {
    while (true) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto ping = co_await read_to_end(connection, *stream, 64);
      if (!ping) co_return;
      std::string answer = "here!";
      auto wrote = co_await connection.write_all(
          *stream, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
      if (!wrote) co_return;
      auto finished = co_await connection.finish(*stream);
      if (!finished) co_return;
    }
  }
  static Task<void> tell(varrow::endpoint::Connection connection, std::string about) {
    auto stream = co_await connection.open_uni();
    if (!stream) co_return;
    auto wrote = co_await connection.write_all(
        *stream, std::span(reinterpret_cast<const std::uint8_t*>(about.data()), about.size()));
    if (!wrote) co_return;
    auto finished = co_await connection.finish(*stream);
    if (!finished) co_return;
    // Waits for the asker to close, so the connection isn't let go while the answer may still be
    // on its way. The 5 s keep an asker that never closes from holding the task.
    auto closed = co_await support::async::timeout(5s, connection.closed());
    (void)closed;
  }
  static Task<void> answer(varrow::endpoint::Connection connection, std::shared_ptr<State> state) {
    if (connection.alpn() == alpn::kPing) {
      co_await pong(std::move(connection));
    } else if (connection.alpn() == alpn::kAbout) {
      std::string about;
      {
        // The lock covers only the copy and is released before the co_await below. A mutex held
        // across a suspension could block other threads, or be unlocked on a thread that never
        // locked it.
        std::lock_guard lock(state->mutex);
        about = state->about;
      }
      co_await tell(std::move(connection), std::move(about));
    } else {
      connection.close(1, "not here");
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  testing::LocalPeer peer_;  // after the state its answers read
};

// A device record with no address: every dial to it fails at once.
Device unreachable(std::string name) {
  Device d;
  // A freshly made key gives an id of the proper form, so the dial fails for want of an address
  // and not over a malformed id.
  d.id = varrow::SecretKey::generate().public_key().to_string();
  d.name = std::move(name);
  d.kind = "mac";
  d.added = 1;
  return d;
}

// Runs one command to its end and gives its events in the order they were written.
std::vector<json> ask(testing::LocalService& node, json request) {
  return node.run(testing::command(node.node(), std::move(request)));
}

// The event expected for a plain support::fail, which is reported with the kind "Other".
json error(std::string why) {
  return {{"ev", "error"}, {"kind", "Other"}, {"why", std::move(why)}};
}

TEST(Devices, NoDevices) {
  testing::LocalService node("studio");
  json me = {
      {"build", std::string(kBuild)}, {"id", node->endpoint.id().to_string()}, {"name", "studio"}};
  EXPECT_EQ(ask(node, {{"cmd", "devices"}}),
            std::vector<json>{json({{"ev", "done"}, {"me", me}, {"devices", json::array()}})});
  // Without devices even the empty "to", which names the first device,
  // names none.
  for (json request : {json{{"cmd", "ping"}}, json{{"cmd", "ping"}, {"to", "mini"}}}) {
    EXPECT_EQ(ask(node, request), std::vector<json>{error("no such device")}) << request;
  }
}

TEST(Devices, ListsEachWithALiveProbe) {
  testing::LocalService node;
  OtherDevice mini(node);
  Device up = mini.record("mini");
  up.build = "2026-01-01 aaaaaaaa";
  Device down = unreachable("old");
  // The order of these two calls is the order the list is checked in: "mini" at 0, "old" at 1.
  ASSERT_TRUE(qiv_p2p_base::store::keep(up));
  ASSERT_TRUE(qiv_p2p_base::store::keep(down));

  auto events = ask(node, {{"cmd", "devices"}});
  ASSERT_EQ(events.size(), 1u);
  const json& list = events[0]["devices"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], up.id);
  EXPECT_EQ(list[0]["name"], "mini");
  EXPECT_EQ(list[0]["kind"], "mac");
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["path"]["via"], "direct");
  EXPECT_EQ(list[0]["build"], "2026-01-01 aaaaaaaa");
  // Reached now, so seen now.
  ASSERT_TRUE(list[0]["seen"].is_number_unsigned());
  // The subtraction is unsigned, so a "seen" even 1 ms in the future would wrap to a huge number
  // and fail the check as well.
  EXPECT_LE(qiv_p2p_base::store::now_ms() - list[0]["seen"].get<std::uint64_t>(), 60'000u);
  // Comparing the whole object also proves that no field is missing or extra. "seen" is null
  // because this device has never been reached.
  EXPECT_EQ(list[1], json({{"id", down.id},
                           {"name", "old"},
                           {"kind", "mac"},
                           {"online", false},
                           {"path", nullptr},
                           {"build", nullptr},
                           {"seen", nullptr},
                           {"hint", nullptr}}));
}

TEST(Devices, ADeviceWithoutIntroductionsShowsAsOlder) {
  testing::LocalService node;
  std::vector<std::string> before_meet;
  for (auto& p : alpn::all()) {
    if (p != alpn::kMeet) before_meet.push_back(p);
  }
  // Accepts every protocol but the one for introductions, so it can still be probed and comes out
  // as online below.
  OtherDevice old(node, before_meet);
  Device record = old.record("old");
  record.build = "2026-01-01 aaaaaaaa";
  ASSERT_TRUE(qiv_p2p_base::store::keep(record));
  // The introduction is tried in the background, so the test has to poll for its outcome before it
  // asks for the list.
  meet_later(node.node(), record);
  auto listed = [&] {
    auto older = older_devices();
    return std::find(older.begin(), older.end(), record.id) != older.end();
  };
  ASSERT_TRUE(support::async::testing::eventually(listed, 20s));

  // Whatever build its record holds.
  auto events = ask(node, {{"cmd", "devices"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["devices"][0]["build"], "older");
  EXPECT_EQ(events[0]["devices"][0]["online"], true);
  // The state snapshot must carry the same mark as the devices command.
  json snapshot = node.run(state(*node));
  EXPECT_EQ(snapshot["devices"][0]["build"], "older");
}

TEST(Devices, PingCountsItsRoundTrips) {
  testing::LocalService node;
  OtherDevice mini(node);
  ASSERT_TRUE(qiv_p2p_base::store::keep(mini.record("mini")));

  auto events = ask(node, {{"cmd", "ping"}, {"to", "mini"}, {"count", 2}});
  // One "connected", two "pong" and one "done" make four events, so events[n] is the pong numbered
  // n.
  ASSERT_EQ(events.size(), 4u) << json(events);
  EXPECT_EQ(events[0]["ev"], "connected");
  EXPECT_TRUE(events[0]["ms"].is_number_float());
  EXPECT_EQ(events[0]["path"]["via"], "direct");
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(events[n]["ev"], "pong");
    EXPECT_EQ(events[n]["n"], n);
    EXPECT_TRUE(events[n]["ms"].is_number_float());
    EXPECT_EQ(events[n]["path"]["via"], "direct");
  }
  EXPECT_EQ(events[3], json({{"ev", "done"}}));

  // No exchange at all; and the empty "to" is the first device.
  events = ask(node, {{"cmd", "ping"}, {"count", 0}});
  ASSERT_EQ(events.size(), 2u) << json(events);
  EXPECT_EQ(events[0]["ev"], "connected");
  EXPECT_EQ(events[1], json({{"ev", "done"}}));

  // A count that is no count is the default, five.
  events = ask(node, {{"cmd", "ping"}, {"to", "mini"}, {"count", -1}});
  // One "connected", five "pong" and one "done": 1 + 5 + 1 = 7.
  EXPECT_EQ(events.size(), 7u) << json(events);
  EXPECT_EQ(events.back(), json({{"ev", "done"}}));
}

TEST(Devices, PingOfADeviceThatCanNotBeDialed) {
  testing::LocalService node;
  ASSERT_TRUE(qiv_p2p_base::store::keep(unreachable("old")));
  auto events = ask(node, {{"cmd", "ping"}, {"to", "old"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ev"], "error");
  // The dial's own kind reaches the client; only a dial that runs out of time is reported as "no
  // answer".
  EXPECT_EQ(events[0]["kind"], "NotReachable") << events[0];
}

TEST(Devices, AboutFreshOrAsStoredBefore) {
  testing::LocalService node;
  node.home().write("about.json", R"({"model":"studio"})");
  OtherDevice mini(node);
  Device up = mini.record("mini");
  Device down = unreachable("old");
  ASSERT_TRUE(qiv_p2p_base::store::keep(up));
  ASSERT_TRUE(qiv_p2p_base::store::keep(down));
  // Stored ahead of the question, as if the device had answered once, to give the failed dial
  // something to fall back on.
  ASSERT_TRUE(qiv_p2p_base::store::keep_about(down.id, {{"model", "old one"}}));

  mini.set_about(R"({"model":"mini"})");
  auto events = ask(node, {{"cmd", "about"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      json({{"ev", "done"},
            {"me", {{"model", "studio"}}},
            {"devices",
             {{{"name", "mini"}, {"id", up.id}, {"fresh", true}, {"about", {{"model", "mini"}}}},
              {{"name", "old"},
               {"id", down.id},
               {"fresh", false},
               {"about", {{"model", "old one"}}}}}}}));
  // A fresh answer is also written to the store, and the loop below depends on that.
  EXPECT_EQ(qiv_p2p_base::store::abouts().at(up.id), json({{"model", "mini"}}));

  // An answer that is no object, or no JSON, is not fresh: the stored one
  // stands in.
  for (std::string odd : {"[1,2]", "7", "{\"model\":", ""}) {
    // "[1,2]" and "7" parse but are no objects; the cut-off object and the empty text don't parse.
    // The expected record is the one stored by the first question, which also shows that a bad
    // answer doesn't overwrite it.
    mini.set_about(odd);
    events = ask(node, {{"cmd", "about"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0]["devices"][0],
        json({{"name", "mini"}, {"id", up.id}, {"fresh", false}, {"about", {{"model", "mini"}}}}))
        << odd;
  }
}

}  // namespace
}  // namespace qiv_p2p::serve
