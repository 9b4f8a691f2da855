// Real nodes and the test relay as processes of their own: the relay asks a
// node's relay access service about every login (own devices in, strangers
// out with their reason), and two relay-only nodes pair through a relay
// that admits only pass holders.
#include <string>

#include "serve/testing/nodes.h"
#include "serve/testing/test_relay.h"

namespace qiv_p2p::serve::testing {
namespace {

using RelayNodes = NodesTest;

Env with(Env env, const Env& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

bool logged(const Node& n, const std::string& text) { return n.stderr_text().find(text) != std::string::npos; }

TEST_F(RelayNodes, TheRelayAsksTheNodeWhomToLetIn) {
  TestRelay relay({.access_port = 47611});
  ASSERT_FALSE(relay.url().empty()) << relay.failure();
  const Env uses_relay = {{"QIV_P2P_RELAY", relay.url()},
                          {"QIV_P2P_RELAY_CA", relay.ca_file().string()},
                          {"QIV_P2P_TEST_TIME_DIVISOR", "4"}};
  Node a("desk", with(uses_relay, {{"QIV_P2P_ACCESS_PORT", "47611"}})), b("laptop", uses_relay);
  ASSERT_TRUE(a.start());
  EXPECT_TRUE(wait_until([&] { return logged(a, "relay: let " + a.id().substr(0, 8) + " in (this device)"); }, 30s))
      << a.stderr_text();

  // A stranger is turned away with its reason.
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(wait_until([&] { return logged(a, "relay: turned " + b.id().substr(0, 8) + " away (no pass)"); }, 30s))
      << a.stderr_text();
  // Its watchdog says its relay is down (refusing, or still dialing when it
  // looked) and probes it: the relay answers through the extra roots, so no
  // fallback comes in.
  EXPECT_TRUE(wait_until([&] { return logged(b, " doesn't let this device in (") || logged(b, "home relay down ("); },
                         30s))
      << b.stderr_text();
  EXPECT_FALSE(logged(b, "all our relays are down")) << b.stderr_text();

  // Once paired it is an own device, and let in.
  Paired p;
  ASSERT_TRUE(pair(a, b, p));
  ASSERT_EQ(p.join.status, 0) << p.join;
  EXPECT_TRUE(wait_until([&] { return logged(a, "relay: let " + b.id().substr(0, 8) + " in (a member)"); }, 60s))
      << a.stderr_text();
}

TEST_F(RelayNodes, RelayOnlyNodesPairThroughARelayForPassHolders) {
  TestRelay relay({.access_port = 47612});
  ASSERT_FALSE(relay.url().empty()) << relay.failure();
  const Env relay_only = {{"QIV_P2P_RELAY_ONLY", ""}, {"QIV_P2P_RELAY_CA", relay.ca_file().string()}};
  Node a("desk", with(relay_only, {{"QIV_P2P_RELAY", relay.url()},
                                    {"QIV_P2P_ACCESS_PORT", "47612"},
                                    {"QIV_P2P_ACCESS_AUD", "127.0.0.1"}})),
      b("laptop", relay_only);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  // The invite's address names the relay once it is a's home relay.
  EXPECT_TRUE(wait_until([&] { return a.run_json({"id"}).event("done")["addr"].dump().find(relay.url()) != std::string::npos; },
                         30s));

  // A join that one side refuses leaves b's relays as they were.
  Paired no;
  ASSERT_TRUE(pair(a, b, no, "y", "n"));
  EXPECT_TRUE(logged(a, "relay: let " + b.id().substr(0, 8) + " in (a pass from " + a.id().substr(0, 8) + ")"))
      << a.stderr_text();
  EXPECT_EQ(b.run_json({"id"}).event("done")["addr"].dump().find(relay.url()), std::string::npos);

  Paired p;
  ASSERT_TRUE(pair(a, b, p));
  ASSERT_EQ(p.join.status, 0) << p.join;
  ASSERT_TRUE(p.join.event("done").is_object()) << p.join;
  // Kept: the ticket's relay is b's now, and b's home relay.
  EXPECT_TRUE(wait_until([&] { return b.run_json({"id"}).event("done")["addr"].dump().find(relay.url()) != std::string::npos; },
                         30s))
      << b.stderr_text();
  Ran devices = b.run_json({"devices"});
  EXPECT_NE(devices.out.find(a.id()), std::string::npos) << devices;
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
