// Two real nodes behind NATs in a lab of namespaces, paired, direct, both
// with the lab's relay: the direct UDP path between them is cut (the relay
// untouched). A `send` started a second later reaches the device through
// the relay within 2 s more than the same send on the healthy path took to
// connect, the transfer on top, although the dead direct path
// stays selected for the connections that lived on it; once the cut is
// taken away the devices go direct again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "serve/testing/nodes.h"
#include "varrow/endpoint/nat/lab.h"
#include "varrow/endpoint/nat/lab_relay.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
namespace nat = varrow::endpoint::nat;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

json device_in(const json& state, const std::string& id) {
  for (const auto& d : state.value("devices", json::array()))
    if (d.value("id", "") == id) return d;
  return nullptr;
}

// Follows `node`'s watch until the device `id` is online by way of `via`;
// the snapshot, or null past `bound`.
json until_via(const Node& node, const std::string& id, const std::string& via, std::chrono::milliseconds bound) {
  Running watch = node.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  return next_event(
      watch,
      [&](const json& e) {
        if (e.value("ev", "") != "state") return false;
        json d = device_in(e, id);
        return d.is_object() && d.value("online", false) && d["path"].is_object() && d["path"].value("via", "") == via;
      },
      bound);
}

TEST(DirectCut, ASendAfterTheDirectPathDiedGoesThroughTheRelayAtOnceAndDirectAgainAfter) {
  auto lab = nat::Lab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
  auto relay = nat::LabRelay::start(**lab);
  ASSERT_TRUE(relay) << relay.error().to_string();
  auto side_a = (*lab)->add_side(nat::NatKind::PortRestricted);
  ASSERT_TRUE(side_a) << side_a.error().to_string();
  auto side_b = (*lab)->add_side(nat::NatKind::PortRestricted);
  ASSERT_TRUE(side_b) << side_b.error().to_string();

  const Env env = {{"QIV_P2P_RELAY", (*relay)->url().as_str()},
                   {"QIV_P2P_RELAY_CA", (*relay)->ca_file().string()},
                   {"QIV_P2P_TEST_TIME_DIVISOR", "30"}};
  Node a("desk", env), b("laptop", env);
  a.run_in_namespace(side_a->client_ns);
  b.run_in_namespace(side_b->client_ns);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  ASSERT_FALSE(until_via(a, b.id(), "direct", 60s).is_null()) << a.stderr_text();
  ASSERT_FALSE(until_via(b, a.id(), "direct", 60s).is_null()) << b.stderr_text();

  const std::string bytes(64 * 1024, 'x');
  const fs::path file = a.user_home() / "note.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;

  // The same send on the healthy path first: what the client program's
  // start and the node's work cost here (a sanitizer build on a busy
  // machine takes seconds of it), so the check below measures what the
  // dead path adds.
  const auto healthy_start = Clock::now();
  Running healthy = a.start_client({"send", "laptop", file.string()}, {{"QIV_P2P_JSON", ""}});
  json healthy_connected =
      next_event(healthy, [](const json& e) { return e.value("ev", "") == "connected"; }, 30s);
  const auto healthy_to_connected = Clock::now() - healthy_start;
  Ran healthy_sent = healthy.wait(30s);
  ASSERT_TRUE(healthy_connected.is_object()) << a.stderr_text();
  ASSERT_EQ(healthy_sent.status, 0) << healthy_sent << a.stderr_text();

  ASSERT_TRUE((*lab)->cut(*side_a, side_b->public_ip));
  // The scenario: a send a second after the path died, while the dead path
  // is still the selected one.
  std::this_thread::sleep_for(1s);
  const auto start = Clock::now();
  Running sending = a.start_client({"send", "laptop", file.string()}, {{"QIV_P2P_JSON", ""}});
  json connected = next_event(sending, [](const json& e) { return e.value("ev", "") == "connected"; }, 30s);
  const auto to_connected = Clock::now() - start;
  Ran sent = sending.wait(30s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(connected.is_object()) << a.stderr_text();
  ASSERT_EQ(sent.status, 0) << sent << a.stderr_text();
  json done = sent.event("done");
  ASSERT_TRUE(done.is_object()) << sent;
  EXPECT_EQ(done["bytes"], bytes.size());
  const auto transfer = took - to_connected;
  std::cout << "send after the cut: connected in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(to_connected).count()
            << " ms, done in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms (transfer "
            << std::chrono::duration_cast<std::chrono::milliseconds>(transfer).count()
            << " ms), path " << connected["path"].dump() << "; on the healthy path connected in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(healthy_to_connected).count() << " ms\n";
  // The new connection's first datagram goes on the relay path once the
  // dead path's round trip and a server's time to answer (about 200 ms)
  // pass unanswered, without waiting for QUIC to send it again a second
  // later; the rest is the client program's start and the relay's round
  // trips. The transfer comes on top. The dead path alone took 15 s and
  // more.
  EXPECT_LT(to_connected, healthy_to_connected + 2s) << a.stderr_text();
  auto drops = (*lab)->cut_drops(*side_a);
  ASSERT_TRUE(drops);
  EXPECT_GT(*drops, 0u) << "the cut dropped nothing: the test did not cut the path it meant to";

  ASSERT_TRUE((*lab)->restore(*side_a));
  EXPECT_FALSE(until_via(a, b.id(), "direct", 60s).is_null()) << a.stderr_text();
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
