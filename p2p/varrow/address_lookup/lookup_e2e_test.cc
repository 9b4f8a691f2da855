// Endpoints that know only each other's id find each other's addresses
// through the signed-record relay stand-in and through DNS (dnsmasq serving
// the endpoint info records), then connect directly over loopback.
#include <gtest/gtest.h>

#include "support/async/testing/run.h"
#include "varrow/address_lookup/dns_address_lookup.h"
#include "varrow/address_lookup/endpoint_info_records.h"
#include "varrow/address_lookup/pkarr_publisher.h"
#include "varrow/address_lookup/pkarr_resolver.h"
#include "varrow/address_lookup/testing/record_relay.h"
#include "varrow/dns/testing/dnsmasq.h"
#include "varrow/endpoint/e2e/fixture.h"

namespace varrow::endpoint::e2e {
namespace {

using address_lookup::testing::RecordRelay;

// An endpoint on 127.0.0.1 only, with the given lookup services.
awaitable<support::Result<Endpoint>> bind_with(
    std::vector<address_lookup::DynAddressLookupBuilder> lookups, bool accepts) {
  auto cfg = quic::QuicTransportConfig::endpoint_default();
  cfg.idle_timeout = 3s;
  auto b = Minimal().apply(Builder::empty()).transport_config(cfg);
  if (accepts) b = std::move(b).alpns(std::vector<std::string>{kEcho});
  for (auto& l : lookups) b = std::move(b).address_lookup(std::move(l));
  QIV_CO_TRY(auto with_v4, std::move(b).bind_addr_with_opts("127.0.0.1:0", BindAddrOptions{}));
  co_return co_await std::move(with_v4).bind();
}

// Dials `id` with no address at all and checks an echo over a direct path.
awaitable<void> reach_by_id(const Endpoint& client, const EndpointId& id) {
  auto conn = co_await client.connect(EndpointAddr(id), kEcho);
  CO_ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->remote_id(), id);
  EXPECT_EQ(co_await ask(*conn, "found by id"), "found by id");
  auto snapshot = conn->path_snapshot();
  auto selected = snapshot.selected();
  CO_ASSERT_TRUE(selected.has_value());
  EXPECT_TRUE(selected->remote().is_ip());
  conn->close(0, "done");
}

TEST(LookupE2E, EndpointsFindEachOtherByIdThroughTheRecordRelayAndThroughDns) {
  auto relay = RecordRelay::start();
  run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        // The server publishes everything it knows, direct addresses too.
        auto publisher = std::make_unique<address_lookup::PkarrPublisherBuilder>(relay->url());
        publisher->filter = [](const std::set<TransportAddr>& a) { return a; };
        std::vector<address_lookup::DynAddressLookupBuilder> server_lookups;
        server_lookups.push_back(std::move(publisher));
        auto server = (co_await bind_with(std::move(server_lookups), true)).value();
        auto serving = support::async::spawn_task(ex, serve_echo(server));

        std::optional<address_lookup::EndpointInfo> published;
        for (int i = 0; i < 200 && !published; ++i) {
          if (auto packet = relay->record(server.id())) {
            auto info = address_lookup::endpoint_info_from_signed_packet(*packet).value();
            if (!info.data.addrs.empty()) published = info;
          }
          if (!published) co_await sleep_for(20ms);
        }
        CO_ASSERT_TRUE(published.has_value());
        for (const auto& a : published->data.addrs) EXPECT_TRUE(a.is_ip()) << a.to_string();

        // Through the record relay.
        std::vector<address_lookup::DynAddressLookupBuilder> pkarr;
        pkarr.push_back(std::make_unique<address_lookup::PkarrResolverBuilder>(relay->url()));
        auto by_pkarr = (co_await bind_with(std::move(pkarr), false)).value();
        co_await reach_by_id(by_pkarr, server.id());
        EXPECT_GE(relay->gets(), 1u);

        // Through DNS: the zone serves what the server published.
        dns::testing::Zone zone;
        for (auto& text : address_lookup::to_txt_texts(published->data)) {
          zone.txt.emplace_back(address_lookup::dns_record_name(server.id(), "dns.test."), text);
        }
        auto dnsmasq = dns::testing::Dnsmasq::start(zone);
        CO_ASSERT_TRUE(dnsmasq.has_value());
        dns::ResolverConfig config;
        config.name_servers = {(*dnsmasq)->addr()};
        auto resolver = dns::DnsResolver::create(ex, config).value();
        std::vector<address_lookup::DynAddressLookupBuilder> dns_lookups;
        dns_lookups.push_back(
            std::make_unique<address_lookup::DnsAddressLookupBuilder>("dns.test."));
        auto cfg = quic::QuicTransportConfig::endpoint_default();
        auto b = Minimal().apply(Builder::empty()).transport_config(cfg).dns_resolver(resolver);
        for (auto& l : dns_lookups) b = std::move(b).address_lookup(std::move(l));
        auto with_v4 = std::move(b).bind_addr_with_opts("127.0.0.1:0", BindAddrOptions{});
        CO_ASSERT_TRUE(with_v4.has_value());
        auto by_dns = (co_await std::move(*with_v4).bind()).value();
        co_await reach_by_id(by_dns, server.id());

        for (auto* ep : {&by_pkarr, &by_dns, &server}) co_await ep->close();
      },
      std::chrono::seconds(40));
}

TEST(LookupE2E, AServiceWithItsOwnResolverAttachesToAClosedEndpointAndOneWithoutIsRefused) {
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    std::vector<address_lookup::DynAddressLookupBuilder> none;
    auto ep = (co_await bind_with(std::move(none), false)).value();
    co_await ep.close();
    address_lookup::DnsAddressLookupBuilder own("dns.test.");
    own.dns_resolver = dns::DnsResolver::create(ex).value();
    EXPECT_TRUE(std::move(own).into_address_lookup(ep).has_value());
    auto refused = address_lookup::DnsAddressLookupBuilder("dns.test.").into_address_lookup(ep);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_TRUE(refused.error().is(address_lookup::AddressLookupError::EndpointClosed));
    EXPECT_EQ(refused.error().to_string(), "Endpoint is closed");
  });
}

TEST(LookupE2E, DnsLookupYieldsOneItemOrOneDnsError) {
  auto id = SecretKey::generate().public_key();
  dns::testing::Zone zone;
  zone.txt = {{address_lookup::dns_record_name(id, "dns.test."), "addr=192.0.2.1:7"},
              {address_lookup::dns_record_name(id, "dns.test."), "relay=https://relay.example./"}};
  auto dnsmasq = dns::testing::Dnsmasq::start(zone);
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().to_string();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    dns::ResolverConfig config;
    config.name_servers = {(*dnsmasq)->addr()};
    config.query_timeout = 200ms;
    config.tries = 1;
    address_lookup::DnsAddressLookup lookup("dns.test.",
                                            dns::DnsResolver::create(ex, config).value());
    lookup.publish(address_lookup::EndpointData{});  // a resolver only: nothing happens

    auto stream = lookup.resolve(id);
    auto found = co_await stream->next();
    CO_ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->provenance, "dns");
    EXPECT_EQ((*found)->endpoint_info.endpoint_id, id);
    EXPECT_EQ((*found)->endpoint_info.data.addrs,
              (std::set<TransportAddr>{TransportAddr(*RelayUrl::parse("https://relay.example./")),
                                       TransportAddr(*SocketAddr::parse("192.0.2.1:7"))}));
    EXPECT_FALSE((co_await stream->next()).has_value());

    auto none = lookup.resolve(SecretKey::generate().public_key());
    auto failed = co_await none->next();
    CO_ASSERT_TRUE(failed.has_value() && !failed->has_value());
    EXPECT_EQ(failed->error().provenance(), "dns");
    EXPECT_NE(failed->error().to_string().find("all 7 attempts failed"), std::string::npos)
        << failed->error().to_string();
    EXPECT_FALSE((co_await none->next()).has_value());
  });
}

}  // namespace
}  // namespace varrow::endpoint::e2e
