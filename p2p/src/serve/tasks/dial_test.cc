/*
 * Checks how a dial address follows the relay settings, how long a device counts as relayed, and
 * when the firewall hint appears and what it says. No test opens a connection. The address tests
 * set the relay settings through environment variables, which belong to the whole process and are
 * cleared after each test. The hint tests pass addresses, path and instants straight to
 * `firewall_hint_at`, so their limits can be met to the second without waiting.
 */
#include "serve/tasks/dial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "serve/tasks/relayed.h"
#include "varrow/key.h"

namespace qiv_p2p::serve {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

varrow::TransportAddr transport(const std::string& text) {
  // The tables write relays as https URLs and everything else as an IP address with a port, so the
  // prefix is enough to tell them apart.
  if (text.starts_with("https://"))
    return varrow::TransportAddr(varrow::RelayUrl::parse(text).value());
  return varrow::TransportAddr(varrow::SocketAddr::parse(text).value());
}

// Every call makes a fresh key, so tests compare against `device.id` and not a fixed text. With
// `stored` false the device has no address at all, which differs from an empty `addrs`: that gives
// a stored address holding only the key.
qiv_p2p_base::store::Device device_at(const std::vector<std::string>& addrs, bool stored = true) {
  qiv_p2p_base::store::Device device;
  device.id = varrow::SecretKey::generate().public_key().to_string();
  device.name = "beta";
  device.kind = "mac";
  device.added = 1;
  if (stored) {
    varrow::EndpointAddr addr(varrow::PublicKey::from_str(device.id).value());
    for (const auto& a : addrs) addr.addrs.insert(transport(a));
    device.addr = addr;
  }
  return device;
}

std::vector<std::string> texts(const varrow::EndpointAddr& addr) {
  std::vector<std::string> out;
  // The texts come in the set's own order, not the order of insertion. Expected lists must follow
  // it, with relays sorted before IP addresses.
  for (const auto& t : addr.addrs) out.push_back(t.to_string());
  return out;
}

class DialAddress : public ::testing::Test {
 protected:
  // Without this, a relay setting would leak into whatever test runs next in the same process.
  void TearDown() override {
    unsetenv("QIV_P2P_RELAY");
    unsetenv("QIV_P2P_RELAY_STRICT");
  }
  // A null `own` removes the variable, while a text such as " , " leaves it set but naming no
  // relay; the table below covers both.
  static void relays(const char* own, bool strict) {
    if (own)
      setenv("QIV_P2P_RELAY", own, 1);
    else
      unsetenv("QIV_P2P_RELAY");
    if (strict)
      setenv("QIV_P2P_RELAY_STRICT", "1", 1);
    else
      unsetenv("QIV_P2P_RELAY_STRICT");
  }
};

// The first relay lies under the default domain and the next two do not, which decides whether a
// stored relay is replaced when own relays are set.
constexpr const char* kDefaultEu = "https://eu.relay.qiv-p2p.invalid./";
constexpr const char* kOwn = "https://own.example./";
constexpr const char* kOther = "https://other.example./";
constexpr const char* kIp = "192.168.1.5:47319";

TEST_F(DialAddress, FollowsTheRelaySettings) {
  struct Case {
    const char* what;
    const char* own;
    bool strict;
    bool fallback;
    std::vector<std::string> stored;
    // When false, the device gets no stored address and `stored` is not used for anything.
    bool has_stored;
    std::vector<std::string> expected;
  };
  // The first row turns on both strict and fallback to show that neither matters without own
  // relays. In the fallback row, the stored own relay is dropped and the second own relay is never
  // added, while the other relay and the IP address stay. That row also spells out the four names
  // of the default relay map, so it has to change whenever that map does.
  const std::vector<Case> cases = {
      {"no own relays: unchanged, strict or not",
       nullptr,
       true,
       true,
       {kDefaultEu, kOther, kIp},
       true,
       {"Relay(https://eu.relay.qiv-p2p.invalid./)", "Relay(https://other.example./)",
        "Ip(192.168.1.5:47319)"}},
      {"only commas: no own relays",
       " , ",
       false,
       false,
       {kDefaultEu},
       true,
       {"Relay(https://eu.relay.qiv-p2p.invalid./)"}},
      {"no stored address: the key and the own relays",
       kOwn,
       false,
       false,
       {},
       false,
       {"Relay(https://own.example./)"}},
      {"strict: other relays dropped",
       kOwn,
       true,
       false,
       {kOther, kIp},
       true,
       {"Relay(https://own.example./)", "Ip(192.168.1.5:47319)"}},
      {"default domain replaced, another domain kept",
       kOwn,
       false,
       false,
       {kDefaultEu, kOther, kIp},
       true,
       {"Relay(https://other.example./)", "Relay(https://own.example./)", "Ip(192.168.1.5:47319)"}},
      {"a name that only ends like the domain is not on it",
       kOwn,
       false,
       false,
       {"https://evilqiv-p2p.invalid./"},
       true,
       {"Relay(https://evilqiv-p2p.invalid./)", "Relay(https://own.example./)"}},
      {"an own relay stored already is there once",
       kOwn,
       false,
       false,
       {kOwn},
       true,
       {"Relay(https://own.example./)"}},
      {"fallback: own relays dropped, the defaults added",
       "https://own.example./,https://own2.example./",
       false,
       true,
       {kOwn, kOther, kIp},
       true,
       {"Relay(https://ap.relay.qiv-p2p.invalid./)", "Relay(https://eu.relay.qiv-p2p.invalid./)",
        "Relay(https://na-east.relay.qiv-p2p.invalid./)",
        "Relay(https://na-west.relay.qiv-p2p.invalid./)", "Relay(https://other.example./)",
        "Ip(192.168.1.5:47319)"}},
  };
  for (const auto& c : cases) {
    // The settings must be in place before the call, because `dial_address` reads them each time.
    relays(c.own, c.strict);
    auto device = device_at(c.stored, c.has_stored);
    auto addr = dial_address(device, c.fallback);
    // Stops the test here, since the checks below read the address; those only note a mismatch and
    // go on to the next row.
    ASSERT_TRUE(addr) << c.what << ": " << addr.error().to_string();
    EXPECT_EQ(addr->id.to_string(), device.id) << c.what;
    EXPECT_EQ(texts(*addr), c.expected) << c.what;
  }
}

TEST_F(DialAddress, TheRecordsKeyDecidesWhomWeReach) {
  relays(nullptr, false);
  auto device = device_at({kIp});
  // Gives the stored address another device's key. The result must carry the key from the record's
  // id and still use the stored IP address.
  device.addr->id = varrow::SecretKey::generate().public_key();
  auto addr = dial_address(device, false);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->id.to_string(), device.id);
  EXPECT_EQ(texts(*addr), std::vector<std::string>{"Ip(192.168.1.5:47319)"});
}

TEST_F(DialAddress, Errors) {
  relays(nullptr, false);
  auto device = device_at({});
  // The id is parsed before anything else, so this fails whatever the stored address holds.
  device.id = "not a key";
  EXPECT_FALSE(dial_address(device, false));

  // One bad entry spoils the whole list: the valid relay before it is not used alone, and the
  // parse error reaches the caller unchanged.
  relays("https://own.example./, ftp://nope", false);
  auto bad_relays = dial_address(device_at({}), false);
  ASSERT_FALSE(bad_relays);
  EXPECT_EQ(bad_relays.error().to_string(), "unsupported relay URL scheme");
}

TEST(Relayed, KeepsTheFirstInstantUntilTheDeviceLeavesTheRelay) {
  // The relayed instants are kept outside this test and looked up by id, so a fresh id keeps
  // entries from other tests out.
  const std::string id = "relayed-" + varrow::SecretKey::generate().public_key().to_string();
  const nlohmann::json relay = {
      {"addr", "Relay(https://own.example./)"}, {"rtt_ms", 40.0}, {"via", "relay"}};
  const nlohmann::json direct = {
      {"addr", "Ip(10.0.0.2:47319)"}, {"rtt_ms", 1.0}, {"via", "direct"}};
  // Later instants are offsets from this one and are passed in, so the test covers 41 seconds
  // without waiting.
  const auto t0 = Clock::now();

  note_path(id, nullptr, false, t0);
  EXPECT_FALSE(relayed_since(id));
  // The third argument says that no connection is left, and it outweighs a path that still names a
  // relay.
  note_path(id, relay, true, t0);
  EXPECT_FALSE(relayed_since(id)) << "no connection left: not relayed";
  note_path(id, relay, false, t0);
  EXPECT_EQ(relayed_since(id), t0);
  // Keeping the first instant lets the minute behind the hint add up: if each report restarted it,
  // a device reported every 30 seconds would never reach 60.
  note_path(id, relay, false, t0 + seconds(30));
  EXPECT_EQ(relayed_since(id), t0) << "relayed again keeps the first instant";
  note_path(id, direct, false, t0 + seconds(31));
  EXPECT_FALSE(relayed_since(id));
  // The direct path in between ended the earlier stretch, so this one counts from 40 seconds and
  // not from the start.
  note_path(id, relay, false, t0 + seconds(40));
  EXPECT_EQ(relayed_since(id), t0 + seconds(40));
  note_path(id, relay, true, t0 + seconds(41));
  EXPECT_FALSE(relayed_since(id)) << "the end of the last connection";
}

// The Part's step, for two devices on the default port.
constexpr const char* kStep =
    "On the device with the firewall, let qiv-p2p in on UDP port 47319. Linux: sudo ufw allow "
    "47319/udp. Mac: "
    "System Settings › Network › Firewall › Options, allow qiv-p2p. Windows: allow qiv-p2p when "
    "Windows asks, or "
    "in Windows Security › Firewall.";

TEST(FirewallHint, OnlyForASlowRelayToADeviceOnThisNetworkForAMinute) {
  const auto now = Clock::now();
  const nlohmann::json slow = {
      {"addr", "Relay(https://own.example./)"}, {"rtt_ms", 25.5}, {"via", "relay"}};
  struct Case {
    const char* what;
    std::vector<std::string> own;
    std::vector<std::string> theirs;
    nlohmann::json path;
    // A negative length puts the instant ahead of `now`: minus 5 seconds gives `now` plus 5.
    std::optional<Clock::duration> relayed_for;  // none: not relayed
    bool hint;
  };
  // The first row meets every condition at the exact limit of 60 seconds, and the rows without a
  // hint mostly break just one of them. The 172.32 and 8.8.8 pairs share their first three octets,
  // so only the test for private addresses turns them down. The integer round trip of 11 shows
  // that a JSON number need not be a floating-point one.
  const std::vector<Case> cases = {
      {"172.31 beside 172.31", {"172.31.0.9:47319"}, {"172.31.0.5:47319"}, slow, seconds(60), true},
      {"59 s on the relay", {"172.31.0.9:47319"}, {"172.31.0.5:47319"}, slow, seconds(59), false},
      {"a relayed instant in the future",
       {"172.31.0.9:47319"},
       {"172.31.0.5:47319"},
       slow,
       -seconds(5),
       false},
      {"not relayed", {"172.31.0.9:47319"}, {"172.31.0.5:47319"}, slow, std::nullopt, false},
      {"172.32 is not private",
       {"172.32.0.9:47319"},
       {"172.32.0.5:47319"},
       slow,
       seconds(60),
       false},
      {"192.168.1 and 192.168.2 differ",
       {"192.168.2.9:47319"},
       {"192.168.1.5:47319"},
       slow,
       seconds(90),
       false},
      {"10.x on the same /24", {"10.1.2.9:47319"}, {"10.1.2.3:47319"}, slow, seconds(90), true},
      {"public IPv4 never", {"8.8.8.9:47319"}, {"8.8.8.8:47319"}, slow, seconds(90), false},
      {"IPv6 in the same /64",
       {"[2001:db8:1:2::9]:47319"},
       {"[2001:db8:1:2::5]:47319"},
       slow,
       seconds(90),
       true},
      {"IPv6 in another /64",
       {"[2001:db8:1:2::9]:47319"},
       {"[2001:db8:1:3::5]:47319"},
       slow,
       seconds(90),
       false},
      {"no own address", {}, {"172.31.0.5:47319"}, slow, seconds(90), false},
      {"an rtt of exactly 10 ms",
       {"172.31.0.9:47319"},
       {"172.31.0.5:47319"},
       {{"addr", "Relay(x)"}, {"rtt_ms", 10.0}, {"via", "relay"}},
       seconds(90),
       false},
      {"an integer rtt",
       {"172.31.0.9:47319"},
       {"172.31.0.5:47319"},
       {{"addr", "Relay(x)"}, {"rtt_ms", 11}, {"via", "relay"}},
       seconds(90),
       true},
      {"no rtt",
       {"172.31.0.9:47319"},
       {"172.31.0.5:47319"},
       {{"addr", "Relay(x)"}, {"via", "relay"}},
       seconds(90),
       false},
      {"a direct path",
       {"172.31.0.9:47319"},
       {"172.31.0.5:47319"},
       {{"addr", "Ip(172.31.0.5:47319)"}, {"rtt_ms", 25.0}, {"via", "direct"}},
       seconds(90),
       false},
      {"no path", {"172.31.0.9:47319"}, {"172.31.0.5:47319"}, nullptr, seconds(90), false},
  };
  for (const auto& c : cases) {
    std::vector<varrow::SocketAddr> own;
    for (const auto& a : c.own) own.push_back(*varrow::SocketAddr::parse(a));
    auto device = device_at(c.theirs);
    std::optional<Clock::time_point> since;
    // Left empty for the "not relayed" row, which is how the function learns that the device is
    // not on a relay.
    if (c.relayed_for) since = now - *c.relayed_for;
    auto hint = firewall_hint_at(own, device, c.path, since, now);
    // Only the presence of a hint is checked per row; its content is compared once, below.
    EXPECT_EQ(hint.has_value(), c.hint) << c.what;
  }

  // The same inputs give no hint without a stored address and a full one with it, so the stored
  // address alone makes the difference.
  auto device = device_at({"172.31.0.5:47319"});
  EXPECT_FALSE(firewall_hint_at({*varrow::SocketAddr::parse("172.31.0.9:47319")},
                                device_at({}, false), slow, now - seconds(60), now))
      << "no stored address";
  auto hint = firewall_hint_at({*varrow::SocketAddr::parse("172.31.0.9:47319")}, device, slow,
                               now - seconds(60), now);
  ASSERT_TRUE(hint);
  // Comparing the whole object also catches an extra or missing key, and shows that the round trip
  // is passed on as 25.5, not rounded.
  EXPECT_EQ(*hint,
            (nlohmann::json{
                {"why",
                 "beta is on this network but reached through a relay, slower than the about 1 ms "
                 "a direct path takes: a firewall on one of the two is turning direct "
                 "connections away"},
                {"step", kStep},
                {"rtt_ms", 25.5}}));
}

TEST(FirewallHint, TheStepNamesThePortsTheDevicesUse) {
  const auto now = Clock::now();
  const nlohmann::json slow = {{"addr", "Relay(x)"}, {"rtt_ms", 30.0}, {"via", "relay"}};
  // Returns a marker text when there is no hint, so a failure shows up as a readable mismatch
  // instead of a read from an empty optional.
  auto hint_step = [&](const char* own, const char* theirs) {
    auto hint = firewall_hint_at({*varrow::SocketAddr::parse(own)}, device_at({theirs}), slow,
                                 now - seconds(61), now);
    return hint ? hint->at("step").get<std::string>() : std::string("(none)");
  };
  EXPECT_EQ(hint_step("10.0.0.9:47319", "10.0.0.5:47319"), kStep);
  EXPECT_EQ(hint_step("10.0.0.9:47400", "10.0.0.5:47400"),
            "On the device with the firewall, let qiv-p2p in on UDP port 47400. Linux: sudo ufw "
            "allow 47400/udp. Mac: "
            "System Settings › Network › Firewall › Options, allow qiv-p2p. Windows: allow qiv-p2p "
            "when Windows "
            "asks, or in Windows Security › Firewall.");
  // The ports differ, so their order matters: 47400 comes from the own address and must be named
  // for this device, and 47319 from the stored address for beta. Swapped, the commands would open
  // the wrong port on both devices.
  EXPECT_EQ(hint_step("10.0.0.9:47400", "10.0.0.5:47319"),
            "On the device with the firewall, let qiv-p2p in on its UDP port: 47400 on this "
            "device, 47319 on beta. "
            "Linux: sudo ufw allow 47400/udp on this device, sudo ufw allow 47319/udp on beta. "
            "Mac: System Settings "
            "› Network › Firewall › Options, allow qiv-p2p. Windows: allow qiv-p2p when Windows "
            "asks, or in "
            "Windows Security › Firewall.");
}

}  // namespace
}  // namespace qiv_p2p::serve
