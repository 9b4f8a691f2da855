// Real nodes that know only each other's id: the joiner's ticket holds no
// address, so the join and every later dial find the inviting node by
// address lookup alone, through the signed-record relay stand-in or
// through DNS (dnsmasq serving what the node published: its relay), reach
// it through the test relay and move to a direct path. The inviting node's
// log shows its network reports, which name the relay.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "serve/control/tickets.h"
#include "serve/testing/nodes.h"
#include "serve/testing/test_relay.h"
#include "varrow/address_lookup/endpoint_info_records.h"
#include "varrow/address_lookup/testing/record_relay.h"
#include "varrow/dns/testing/dnsmasq.h"

namespace qiv_p2p::serve::testing {
namespace {

using ByIdNodes = NodesTest;
using varrow::address_lookup::testing::RecordRelay;

constexpr const char* kOrigin = "dns.test.";

Env with(Env env, const Env& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// Pairs `b` with `a` through a ticket that names only `a`'s id.
::testing::AssertionResult pair_by_id(Node& a, Node& b) {
  Running invite = a.start_client({"invite"}, {{"QIV_P2P_JSON", ""}, {"QIV_P2P_ANSWER", "y"}});
  std::string code, seen;
  std::optional<varrow::EndpointAddr> shown;
  while (code.empty()) {
    auto line = invite.next_line(60s);
    if (!line) return ::testing::AssertionFailure() << "the invite showed no ticket:\n" << seen << invite.wait(1s);
    seen += *line + "\n";
    auto ev = nlohmann::json::parse(*line, nullptr, false);
    if (!ev.is_object() || ev.value("ev", "") != "invite") continue;
    auto shown_ticket = from_invite_ticket(ev.value("ticket", ""));
    if (!shown_ticket) return ::testing::AssertionFailure() << "unreadable ticket: " << shown_ticket.error().to_string();
    shown = shown_ticket->addr;
    code = ev.value("code", "");
  }
  const std::string bare = ticket(varrow::EndpointAddr(shown->id));
  Ran join = b.run_json({"join", bare, code}, {{"QIV_P2P_ANSWER", "y"}}, 120s);
  Ran invited = invite.wait(60s);
  if (join.status != 0 || !join.event("done").is_object())
    return ::testing::AssertionFailure() << "the join failed:\n" << join << "\n--- invite\n" << seen << invited;
  return ::testing::AssertionSuccess();
}

// Pings `device` from `n` until a pong comes over a direct path; the last
// run's output when none did within `bound`.
::testing::AssertionResult reaches_directly(const Node& n, const std::string& device, std::chrono::seconds bound) {
  Ran last;
  const bool direct = wait_until(
      [&] {
        last = n.run_json({"ping", device, "3"});
        for (const auto& ev : last.events()) {
          if (ev.is_object() && ev.value("ev", "") == "pong" && ev.contains("path") && ev["path"].is_object() &&
              ev["path"].value("via", "") == "direct")
            return true;
        }
        return false;
      },
      bound, 500ms);
  if (direct) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no pong over a direct path:\n" << last;
}

TEST_F(ByIdNodes, DevicesPairedByIdAloneMeetThroughTheRelayThenDirectly) {
  TestRelay relay({.report_answers = true});
  ASSERT_FALSE(relay.url().empty()) << relay.failure();
  auto records = RecordRelay::start();
  const Env common = {{"QIV_P2P_RELAY", relay.url()},
                      {"QIV_P2P_RELAY_CA", relay.ca_file().string()},
                      {"QIV_P2P_TEST_TIME_DIVISOR", "4"}};
  Node desk("desk", with(common, {{"QIV_P2P_PKARR_RELAY", records->url().as_str()},
                                   {"QIV_LOG", "warn,varrow::net_report=debug"}}));
  ASSERT_TRUE(desk.start());
  const auto desk_id = varrow::PublicKey::from_str(desk.id()).value();

  // The desk publishes its relay (and nothing else) to the record relay.
  std::optional<varrow::address_lookup::EndpointInfo> published;
  ASSERT_TRUE(wait_until(
      [&] {
        auto packet = records->record(desk_id);
        if (!packet) return false;
        auto info = varrow::address_lookup::endpoint_info_from_signed_packet(*packet);
        if (!info || info->data.addrs.empty()) return false;
        published = *info;
        return true;
      },
      60s))
      << desk.stderr_text();
  EXPECT_EQ(published->data.addrs,
            (std::set<varrow::TransportAddr>{varrow::TransportAddr(*varrow::RelayUrl::parse(relay.url()))}));
  // Its network reports measure the relay, prefer it, and say so in its log.
  EXPECT_TRUE(wait_until(
      [&] {
        std::istringstream log(desk.stderr_text());
        for (std::string line; std::getline(log, line);) {
          if (line.find("net_report generated") != std::string::npos &&
              line.find("preferred_relay: Some(\"" + relay.url() + "\")") != std::string::npos &&
              line.find("https: {\"" + relay.url() + "\": ") != std::string::npos)
            return true;
        }
        return false;
      },
      60s))
      << desk.stderr_text();

  // Through the record relay.
  Node laptop("laptop", with(common, {{"QIV_P2P_PKARR_RELAY", records->url().as_str()}}));
  ASSERT_TRUE(laptop.start());
  ASSERT_TRUE(pair_by_id(desk, laptop));
  EXPECT_GE(records->gets(), 1u);
  EXPECT_TRUE(reaches_directly(laptop, "desk", 90s));

  // Through DNS: the zone serves what the desk published.
  varrow::dns::testing::Zone zone;
  for (auto& text : varrow::address_lookup::to_txt_texts(published->data))
    zone.txt.emplace_back(varrow::address_lookup::dns_record_name(desk_id, kOrigin), text);
  auto dnsmasq = varrow::dns::testing::Dnsmasq::start(zone);
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().to_string();
  Node phone("phone", with(common, {{"QIV_P2P_DNS_ORIGIN", kOrigin},
                                     {"QIV_P2P_DNS_SERVER", (*dnsmasq)->addr().to_string()}}));
  ASSERT_TRUE(phone.start());
  ASSERT_TRUE(pair_by_id(desk, phone));
  EXPECT_TRUE(reaches_directly(phone, "desk", 90s));
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
