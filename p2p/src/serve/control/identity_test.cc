/*
 * Runs the id and state code and a whole watch session against a test node. The first two tests
 * check the JSON answers. The watch test plays the client: WatchLines gives the session its one
 * request and passes what it writes into a channel, while the test changes paths, talks and events
 * and reads the other end. Numbered marker events serve as fences: when a marker is the next line,
 * nothing was written ahead of it. At the end the client goes away and the session has to finish.
 */
#include "serve/control/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "base/devices.h"
#include "base/people.h"
#include "base/store.h"
#include "serve/build_text.h"
#include "serve/control/testing/local_service.h"
#include "serve/control/testing/memory_lines.h"
#include "support/async/channel.h"
#include "support/async/timeout.h"
#include "talk/talk.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p::serve {
namespace {

using nlohmann::json;
using qiv_p2p_base::store::Device;
using namespace std::chrono_literals;

std::string new_key() {
  return varrow::SecretKey::generate().public_key().to_string();
}

// Without a build the device's "build" is null in the snapshot.
Device device(std::string name, std::optional<std::string> build = std::nullopt) {
  Device d;
  d.id = new_key();
  d.name = std::move(name);
  d.kind = "mac";
  d.added = 1;
  d.build = std::move(build);
  return d;
}

// Takes the same lock as state(), so a snapshot never reads the table during the change. It raises
// no change notice; a test that wants the watch to wake calls raise_changed afterwards.
Task<void> hold_path(Service& node, const std::string& id, json path) {
  auto guard = co_await node.paths_lock.lock();
  node.paths[id] = PathEntry{1, std::move(path)};
}

TEST(Identity, IdSaysWhoAndWhere) {
  testing::LocalService node("studio");
  auto events = node.run(testing::command(node.node(), {{"cmd", "id"}}));
  ASSERT_EQ(events.size(), 1u);
  const json& done = events[0];
  EXPECT_EQ(done["ev"], "done");
  EXPECT_EQ(done["id"], node->endpoint.id().to_string());
  EXPECT_EQ(done["name"], "studio");
  EXPECT_EQ(done["build"], std::string(kBuild));
  EXPECT_EQ(done["addr"], json::parse(varrow::to_json_value(node->endpoint.addr()).dump()));
  // Reading the address back shows that a client can rebuild it from the answer, with the node's
  // id and at least one address.
  auto addr = varrow::endpoint_addr_from_json(done["addr"]);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->id, node->endpoint.id());
  EXPECT_FALSE(addr->addrs.empty());
}

TEST(Identity, StateShowsDevicesAndPeopleWithWhoIsOnline) {
  testing::LocalService node("studio");
  Device held = device("mini", "2026-01-01 aaaaaaaa");
  Device away = device("old");
  Device person = device("Ada");
  person.kind = "person";
  ASSERT_TRUE(qiv_p2p_base::store::keep(held));
  ASSERT_TRUE(qiv_p2p_base::store::keep(away));
  ASSERT_TRUE(qiv_p2p_base::people::keep(person));
  // Only this device is marked as seen, so the other one's "seen" stays null. The time is read
  // back from the store because the test doesn't choose it.
  qiv_p2p_base::store::saw(away.id);
  auto seen = qiv_p2p_base::store::seen().at(away.id);
  // rtt_ms is held here but absent from the expected snapshot: device_entry copies addr and via
  // alone, so a changing round trip time can't make two snapshots differ.
  node.run(
      hold_path(*node, held.id, {{"via", "direct"}, {"addr", "127.0.0.1:47319"}, {"rtt_ms", 1.5}}));

  json snapshot = node.run(state(*node));
  json expected = {
      {"ev", "state"},
      {"me",
       {{"build", std::string(kBuild)},
        {"id", node->endpoint.id().to_string()},
        {"name", "studio"}}},
      {"devices",
       {{{"id", held.id},
         {"name", "mini"},
         {"kind", "mac"},
         {"online", true},
         {"path", {{"addr", "127.0.0.1:47319"}, {"via", "direct"}}},
         {"build", "2026-01-01 aaaaaaaa"},
         {"seen", nullptr},
         {"hint", nullptr}},
        {{"id", away.id},
         {"name", "old"},
         {"kind", "mac"},
         {"online", false},
         {"path", nullptr},
         {"build", nullptr},
         {"seen", seen},
         {"hint", nullptr}}}},
      {"people", {{{"id", person.id}, {"kind", "person"}, {"name", "Ada"}, {"online", false}}}}};
  // Compares the whole object, so a surplus member fails as well as a wrong one.
  EXPECT_EQ(snapshot, expected);

  // A path entry without a path still counts as online; its members are
  // null. People are online by the same table.
  node.run(hold_path(*node, away.id, nullptr));
  node.run(hold_path(*node, person.id, {{"via", "direct"}, {"addr", "127.0.0.1:1"}}));
  snapshot = node.run(state(*node));
  EXPECT_EQ(snapshot["devices"][1]["online"], true);
  EXPECT_EQ(snapshot["devices"][1]["path"], json({{"addr", nullptr}, {"via", nullptr}}));
  EXPECT_EQ(snapshot["people"][0]["online"], true);
}

// The client side of a watch session: every line the session writes
// arrives on `lines`, and the client can go away.
class WatchLines final : public Lines {
 public:
  explicit WatchLines(support::async::Sender<std::string> out) : out_(std::move(out)) {}
  // Gives the watch request once, then reports the end of the input.
  Task<support::Result<std::optional<std::string>>> read_line() override {
    if (asked_) co_return std::optional<std::string>();
    asked_ = true;
    co_return std::optional<std::string>(R"({"cmd":"watch"})");
  }
  Task<support::Status> write(std::string_view line) override {
    if (gone) co_return support::fail("Broken pipe");
    co_return co_await out_.send(std::string(line));
  }
  // Atomic because the test's thread sets it while the session's coroutine reads it on another.
  std::atomic<bool> gone = false;

 private:
  support::async::Sender<std::string> out_;
  bool asked_ = false;
};

// A wait of over five seconds or a closed channel comes back as JSON holding the error, so the
// caller's comparison fails and shows the reason instead of the test hanging.
Task<json> next_line(support::async::Receiver<std::string>& lines) {
  auto line = co_await support::async::timeout(5s, lines.recv());
  if (!line) co_return json{{"no line", line.error().to_string()}};
  co_return json::parse(*line);
}

// Suspends the coroutine without blocking its thread, so other work on that executor can go on
// meanwhile.
Task<void> sleep_for(std::chrono::milliseconds span) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, span);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The watch makes no such event itself and passes it on unchanged.
json marker(int n) {
  return {{"ev", "marker"}, {"n", n}};
}

TEST(Watch, SnapshotsWhenChangedTalksAndEvents) {
  testing::LocalService node;
  Device mini = device("mini");
  ASSERT_TRUE(qiv_p2p_base::store::keep(mini));
  auto secret = qiv_p2p_base::store::key();
  ASSERT_TRUE(secret);

  auto [out, lines] = support::async::channel<std::string>(64);
  WatchLines client_end(std::move(out));
  std::promise<support::Status> ended;
  boost::asio::co_spawn(
      boost::asio::make_strand(node.io()), client(node.node(), client_end),
      [&ended](std::exception_ptr, support::Status status) { ended.set_value(std::move(status)); });

  // The references come in as parameters, not captures: a coroutine's frame keeps its parameters,
  // while captures live in the lambda object and die with it.
  node.run([](Service& node, support::async::Receiver<std::string>& lines, const Device& mini,
              const qiv_identity::Secret& secret) -> Task<void> {
    // The first snapshot comes at once.
    json first = co_await next_line(lines);
    // The watch subscribes to changes and events before it makes this snapshot, so once the line
    // is here no later notice or event is missed for want of a subscription.
    EXPECT_EQ(first["ev"], "state");
    EXPECT_EQ(first["devices"][0]["online"], false);

    // A change notice that changes nothing writes nothing: the next line
    // is the event sent after it.
    node.raise_changed();
    node.broadcast_event(marker(1));
    {
      json line = co_await next_line(lines);
      EXPECT_EQ(line, marker(1));
    }

    // Ten changes within the quarter second make one snapshot, with the
    // last of them.
    for (int i = 0; i < 10; ++i) {
      json path = {{"via", "direct"}, {"addr", "127.0.0.1:" + std::to_string(1000 + i)}};
      co_await hold_path(node, mini.id, std::move(path));
      node.raise_changed();
      // Ten steps of 5 ms take about 50 ms, inside the 250 ms the watch pauses after a change
      // notice. The last port is 1000 + 9 = 1009.
      co_await sleep_for(5ms);
    }
    json changed = co_await next_line(lines);
    EXPECT_EQ(changed["ev"], "state");
    EXPECT_EQ(changed["devices"][0]["path"]["addr"], "127.0.0.1:1009");
    // Had the ten notices caused a second snapshot, it would come ahead of this marker.
    node.broadcast_event(marker(2));
    {
      json line = co_await next_line(lines);
      EXPECT_EQ(line, marker(2));
    }

    // A talk that appears is told once (the watch may count the talks
    // before or after it writes the event that woke it); one that loses
    // lines is not told.
    auto talk = qiv_p2p_talk::Talk::start(secret, "chat: us", {}, {}, 10);
    // This copy is taken before anything is said, so saving it later brings the talk's count from
    // 1 back to 0.
    auto bare = talk;
    EXPECT_TRUE(talk.say_with(secret, "hello", "c1", 11));
    EXPECT_TRUE(talk.save());
    // The watch counts talks once per round, so the marker makes sure that a round follows the
    // save.
    node.broadcast_event(marker(3));
    std::vector<json> told;
    for (int i = 0; i < 2; ++i) {
      json line = co_await next_line(lines);
      told.push_back(std::move(line));
    }
    // Either line may come first. Sorted, the marker leads, as "marker" is less than "talk" under
    // "ev".
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<json>{marker(3), json({{"ev", "talk"}, {"talk", talk.id}})}));
    EXPECT_TRUE(bare.save());
    node.broadcast_event(marker(4));
    // Marker 4 wakes the watch and the count follows it, so a wrong talk line would show up by
    // marker 5, which closes the window. The limit of five lines ends the loop if marker 5 never
    // comes.
    node.broadcast_event(marker(5));
    told.clear();
    while ((told.empty() || told.back() != marker(5)) && told.size() < 5) {
      json line = co_await next_line(lines);
      told.push_back(std::move(line));
    }
    EXPECT_EQ(told, (std::vector<json>{marker(4), marker(5)}));
  }(*node, lines, mini, *secret));

  // A client that went away ends the session at its next write.
  client_end.gone = true;
  node->broadcast_event(marker(6));
  auto status = ended.get_future();
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  auto outcome = status.get();
  // The failed write ends the watch, yet the session as a whole reports success: a client that
  // leaves is no error.
  EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace qiv_p2p::serve
