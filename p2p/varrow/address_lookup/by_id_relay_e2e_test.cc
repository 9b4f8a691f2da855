// Endpoints that know only each other's id, with a relay server of their
// own (bin/test-relay, in a network of the test's own): the server's
// network reports hold the relay's latency, the public address the relay
// observed, the captive portal answer and the preferred relay, and are made
// again after a network change; the dialers find the server through the
// signed-record relay stand-in and through DNS (dnsmasq serving what the
// server published: its relay URL only), reach it through the relay and
// move to a direct path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "varrow/address_lookup/dns_address_lookup.h"
#include "varrow/address_lookup/endpoint_info_records.h"
#include "varrow/address_lookup/pkarr_publisher.h"
#include "varrow/address_lookup/pkarr_resolver.h"
#include "varrow/address_lookup/testing/record_relay.h"
#include "varrow/address_lookup/testing/relay_lab.h"
#include "varrow/dns/testing/dnsmasq.h"
#include "varrow/socket/transports/relay/testing/relay_process.h"
#include "varrow/endpoint/e2e/fixture.h"

namespace varrow::endpoint::e2e {
namespace {

using address_lookup::testing::RecordRelay;
using socket::transports::relay::testing::RelayProcess;

struct Lab {
  RelayUrl relay;
  std::string ca_pem;
};

// An endpoint on 0.0.0.0 that uses the lab's relay (with its QUIC address
// discovery port), trusts its CA and has the given lookups.
awaitable<support::Result<Endpoint>> bind_with(const Lab& lab, std::vector<address_lookup::DynAddressLookupBuilder> lookups,
                                               bool accepts,
                                               std::shared_ptr<dns::DnsResolver> resolver = nullptr) {
  auto cfg = quic::QuicTransportConfig::endpoint_default();
  cfg.idle_timeout = 5s;
  auto map = RelayMap::from_configs({RelayConfig{lab.relay, 7842, std::nullopt}});
  socket::transports::relay::CaRootsConfig roots;
  roots.extra_roots_pem.push_back(lab.ca_pem);
  auto b = Minimal()
               .apply(Builder::empty())
               .transport_config(cfg)
               .relay_mode(RelayMode::custom(map))
               .ca_roots_config(roots);
  if (resolver) b = std::move(b).dns_resolver(std::move(resolver));
  if (accepts) b = std::move(b).alpns(std::vector<std::string>{kEcho});
  for (auto& l : lookups) b = std::move(b).address_lookup(std::move(l));
  QIV_CO_TRY(auto with_v4, std::move(b).bind_addr_with_opts("0.0.0.0:0", BindAddrOptions{}));
  co_return co_await std::move(with_v4).bind();
}

// What the server's reports have shown so far. The captive portal answer
// reaches a report only when it comes before the probes suffice (with one
// relay, before the first HTTPS answer): a full report may lack it.
struct Seen {
  bool https = false, qad = false, no_portal = false, preferred = false, after_change = false;
  std::string last;
  bool all() const { return https && qad && no_portal && preferred; }
};

// Follows every report for at most `bound`, until `done` holds.
template <class F>
awaitable<void> follow_reports(support::async::Watcher<socket::NetReportUpdate>& watch, const Endpoint& ep,
                               const RelayUrl& relay, Seen& seen, F done, std::chrono::seconds bound) {
  std::set<std::uint16_t> ports;
  for (const auto& s : ep.bound_sockets()) ports.insert(s.port());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    auto change = watch.changed();
    auto next = co_await support::async::timeout(left, std::move(change));
    if (!next) co_return;
    if (!next->report) continue;
    const auto& r = *next->report;
    seen.last = r.debug();
    seen.https = seen.https || r.relay_latency.https.contains(relay);
    // The relay saw the endpoint's own socket: its port is the bound one.
    seen.qad = seen.qad || (r.udp_v4 && r.relay_latency.ipv4.contains(relay) && r.global_v4 &&
                            ports.contains(r.global_v4->port()));
    seen.no_portal = seen.no_portal || r.captive_portal == false;
    seen.preferred = seen.preferred || r.preferred_relay == relay;
    seen.after_change = seen.after_change || (next->why == socket::UpdateReason::LinkChangeMajor && r.preferred_relay == relay);
  }
}

// Dials `id` with no address at all. What the lookup finds is the relay URL
// alone, so the handshake goes through the relay; then the selected path
// moves to a direct one, learned from the server's candidates.
awaitable<void> reach_by_id(const Endpoint& client, const EndpointId& id) {
  auto conn = co_await client.connect(EndpointAddr(id), kEcho);
  if (!conn) ADD_FAILURE() << conn.error().to_string();
  CO_ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->remote_id(), id);
  EXPECT_EQ(co_await ask(*conn, "found by id"), "found by id");
  bool direct = false;
  for (int i = 0; i < 600 && !direct; ++i) {
    auto snapshot = conn->path_snapshot();
    auto selected = snapshot.selected();
    direct = selected && selected->remote().is_ip();
    if (!direct) co_await sleep_for(50ms);
  }
  EXPECT_TRUE(direct) << "the selected path stayed on the relay";
  EXPECT_EQ(co_await ask(*conn, "direct now"), "direct now");
  conn->close(0, "done");
}

TEST(ByIdRelayE2E, ReportHoldsTheRelayAndEndpointsMeetByIdThroughItThenDirectly) {
  if (auto why = address_lookup::testing::enter_lab_network(); !why.empty())
    GTEST_SKIP() << "needs a network namespace of its own: " << why;
  auto relay_process = RelayProcess::start({.args = {"--qad-port", "7842", "--portal-port", "80"}});
  ASSERT_TRUE(relay_process) << relay_process.error().to_string();
  const Lab lab{*RelayUrl::parse((*relay_process)->url()), (*relay_process)->ca_pem()};
  auto records = RecordRelay::start();
  run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        // The server publishes what the default infrastructure's publisher
        // does: its relay URL only.
        std::vector<address_lookup::DynAddressLookupBuilder> server_lookups;
        server_lookups.push_back(std::make_unique<address_lookup::PkarrPublisherBuilder>(records->url()));
        auto server = (co_await bind_with(lab, std::move(server_lookups), true)).value();
        auto serving = support::async::spawn_task(ex, serve_echo(server));

        // The reports hold the relay's latency (QUIC address discovery and
        // HTTPS), the public address the relay saw, the captive portal
        // answer and the preferred relay. Each network change (a new
        // address on the lab's interface) makes a full report again.
        auto watch = server.net_report();
        Seen seen;
        co_await follow_reports(watch, server, lab.relay, seen, [&] { return seen.all(); }, 40s);
        for (int change = 0; change < 8 && !(seen.all() && seen.after_change); ++change) {
          const bool added = address_lookup::testing::ip_command(
              fmt::format("addr add 10.77.0.{}/24 dev {}", 10 + change, address_lookup::testing::kLabInterface));
          CO_ASSERT_TRUE(added);
          co_await server.network_change();
          co_await follow_reports(watch, server, lab.relay, seen, [&] { return seen.after_change && seen.all(); }, 40s);
        }
        EXPECT_TRUE(seen.https) << seen.last;
        EXPECT_TRUE(seen.qad) << seen.last;
        EXPECT_TRUE(seen.no_portal) << seen.last;
        EXPECT_TRUE(seen.preferred) << seen.last;
        EXPECT_TRUE(seen.after_change) << "no report after a network change: " << seen.last;

        std::optional<address_lookup::EndpointInfo> published;
        for (int i = 0; i < 400 && !published; ++i) {
          if (auto packet = records->record(server.id())) {
            auto info = address_lookup::endpoint_info_from_signed_packet(*packet).value();
            if (!info.data.addrs.empty()) published = info;
          }
          if (!published) co_await sleep_for(50ms);
        }
        CO_ASSERT_TRUE(published.has_value());
        EXPECT_EQ(published->data.addrs, (std::set<TransportAddr>{TransportAddr(lab.relay)}));

        // Through the record relay.
        std::vector<address_lookup::DynAddressLookupBuilder> pkarr;
        pkarr.push_back(std::make_unique<address_lookup::PkarrResolverBuilder>(records->url()));
        auto by_pkarr = (co_await bind_with(lab, std::move(pkarr), false)).value();
        co_await reach_by_id(by_pkarr, server.id());

        // Through DNS: the zone serves what the server published.
        dns::testing::Zone zone;
        for (auto& text : address_lookup::to_txt_texts(published->data))
          zone.txt.emplace_back(address_lookup::dns_record_name(server.id(), "dns.test."), text);
        auto dnsmasq = dns::testing::Dnsmasq::start(zone);
        if (!dnsmasq) ADD_FAILURE() << dnsmasq.error().to_string();
        CO_ASSERT_TRUE(dnsmasq.has_value());
        dns::ResolverConfig config;
        config.name_servers = {(*dnsmasq)->addr()};
        std::vector<address_lookup::DynAddressLookupBuilder> dns_lookups;
        dns_lookups.push_back(std::make_unique<address_lookup::DnsAddressLookupBuilder>("dns.test."));
        auto by_dns =
            (co_await bind_with(lab, std::move(dns_lookups), false, dns::DnsResolver::create(ex, config).value()))
                .value();
        co_await reach_by_id(by_dns, server.id());

        for (auto* ep : {&by_pkarr, &by_dns, &server}) co_await ep->close();
      },
      std::chrono::seconds(120));
}

}  // namespace
}  // namespace varrow::endpoint::e2e
