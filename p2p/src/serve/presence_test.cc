// Presence and introductions between real nodes: a device that stops shows
// offline on the other and is reached again once it is back, and a device
// paired with one own device is met by the others through the meet lists.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;

// Presence timers a thirtieth of their length (the presence pass every
// second), so a test waits seconds, not minutes.
const Env kFast = {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}};

// The entry of the own device `id` in a state snapshot, or null.
json device_in(const json& state, const std::string& id) {
  for (const auto& d : state.value("devices", json::array())) {
    if (d.value("id", "") == id) return d;
  }
  return nullptr;
}

// Follows the node's watch until a state snapshot satisfies `want`; the
// snapshot, or null when none did within `bound`.
json watch_until(const Node& node, const std::function<bool(const json&)>& want,
                 std::chrono::milliseconds bound) {
  Running watch = node.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  return next_event(
      watch, [&](const json& event) { return event.value("ev", "") == "state" && want(event); },
      bound);
}

std::function<bool(const json&)> online(const std::string& id, bool is) {
  return [id, is](const json& state) {
    json d = device_in(state, id);
    return d.is_object() && d.value("online", !is) == is;
  };
}

class Presence : public NodesTest {};

TEST_F(Presence, AStoppedDeviceShowsOfflineAndIsReachedAgainOnceItIsBack) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  json seen = watch_until(a, online(b.id(), true), 20s);
  ASSERT_FALSE(seen.is_null()) << a.stderr_text();
  EXPECT_EQ(device_in(seen, b.id())["path"]["via"], "direct");
  EXPECT_TRUE(device_in(seen, b.id())["seen"].is_number()) << "coming online is a sighting";

  ASSERT_EQ(b.sigterm(), 0) << b.stderr_text();
  EXPECT_FALSE(watch_until(a, online(b.id(), false), 20s).is_null()) << a.stderr_text();

  ASSERT_TRUE(b.restart());
  EXPECT_FALSE(watch_until(a, online(b.id(), true), 20s).is_null()) << a.stderr_text();
  EXPECT_FALSE(watch_until(b, online(a.id(), true), 20s).is_null()) << b.stderr_text();
}

TEST_F(Presence, AThirdDevicePairedWithOneIsIntroducedToTheOthers) {
  Node a("desk", kFast), b("laptop", kFast), c("tablet", kFast);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(c.start());
  Paired ab, ac;
  ASSERT_TRUE(pair(a, b, ab));
  ASSERT_EQ(ab.join.status, 0) << ab.join;
  ASSERT_FALSE(watch_until(a, online(b.id(), true), 20s).is_null()) << a.stderr_text();
  ASSERT_TRUE(pair(a, c, ac));
  ASSERT_EQ(ac.join.status, 0) << ac.join;

  // B never paired with C: it learns of C from A's list and reaches it.
  json on_b = watch_until(b, online(c.id(), true), 30s);
  ASSERT_FALSE(on_b.is_null()) << b.stderr_text();
  EXPECT_EQ(device_in(on_b, c.id())["name"], "tablet");
  EXPECT_NE(b.stderr_text().find(" met tablet (" + c.id().substr(0, 8) + ") through desk"),
            std::string::npos)
      << b.stderr_text();
  // And C of B, from A's answer to C's introduction.
  EXPECT_FALSE(watch_until(c, online(b.id(), true), 30s).is_null()) << c.stderr_text();
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
