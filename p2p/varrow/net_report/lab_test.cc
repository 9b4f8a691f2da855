// The network report over real sockets in network namespaces of the test's
// own: two relay stand-ins outside a NAT answer QUIC address discovery,
// the HTTPS latency probe and the captive portal check; the client behind
// the NAT learns its public address, each relay's latency, the captive
// portal result and its preferred relay, and again after the NAT changed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/log.h"
#include "varrow/net_report/client.h"
#include "varrow/net_report/testing/fake_resolver.h"
#include "varrow/net_report/testing/netlab.h"
#include "varrow/net_report/testing/servers.h"
#include "varrow/socket/transports/relay/client.h"
#include "varrow/testing/coroutine_test.h"
#include "varrow/tls/web_pki.h"

using namespace std::chrono_literals;

namespace varrow::net_report {
namespace {

namespace asio = boost::asio;
using testing::NetLab;

RelayUrl url(std::string_view s) { return *RelayUrl::parse(s); }

struct Relay {
  std::string ip;
  RelayUrl url;
  std::shared_ptr<quic::Endpoint> qad;
};

class NetReportLab : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetLab::create();
    if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    relays_.clear();
    lab_.reset();
  }
  // While the io_context still runs.
  void stop_relays() {
    for (auto& r : relays_) r.qad->close(0, "");
    relays_.clear();
  }

  // Relay stand-ins on each IP of the outside network; their sockets are
  // made there.
  void start_relays(const asio::any_io_executor& ex, std::shared_ptr<const testing::HttpAnswers> answers) {
    ASSERT_TRUE(lab_->enter(NetLab::Ns::Outside));
    for (const char* ip : {"10.72.0.2", "10.72.0.3"}) {
      auto leaf = ca_.issue({ip});
      const auto addr = asio::ip::make_address(ip);
      asio::ip::tcp::acceptor https(ex, asio::ip::tcp::endpoint(addr, 8443));
      asio::ip::tcp::acceptor plain(ex, asio::ip::tcp::endpoint(addr, 80));
      testing::serve_http(ex, std::move(https), testing::server_tls(leaf), answers);
      testing::serve_http(ex, std::move(plain), nullptr, answers);
      auto qad = testing::serve_qad(ex, asio::ip::udp::endpoint(addr, 7842), leaf);
      ASSERT_TRUE(qad) << qad.error().to_string();
      relays_.push_back(Relay{ip, url(fmt::format("https://{}:8443/", ip)), *qad});
    }
    ASSERT_TRUE(lab_->enter(NetLab::Ns::Client));
  }

  // The second relay offers no address discovery (no QUIC port), so a full
  // report waits for the HTTPS probes and sees the captive portal check.
  RelayMap relay_map() const {
    RelayMap m;
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      std::optional<std::uint16_t> port;
      if (i == 0) port = 7842;
      m.insert(relays_[i].url, std::make_shared<RelayConfig>(RelayConfig{relays_[i].url, port, {}}));
    }
    return m;
  }

  Options options(std::shared_ptr<quic::Endpoint> ep) const {
    Options o;
    auto tls = std::make_shared<socket::transports::relay::RelayTlsConfig>();
    tls->extra_ca_pem = ca_.cert_pem();
    o.tls_config = tls;
    auto client = tls::make_web_pki_client_config({false, {ca_.cert_pem()}}, {std::string(kQadAlpn)});
    EXPECT_TRUE(client) << client.error().to_string();
    o.quic_config = QuicConfig{ep, *client, true, false};
    return o;
  }

  std::unique_ptr<NetLab> lab_;
  socket::transports::relay::testing::TestCa ca_;
  std::vector<Relay> relays_;
};

TEST_F(NetReportLab, AReportBehindANatHoldsThePublicAddressLatenciesPortalAndPreferredRelay) {
  auto answers = std::make_shared<testing::HttpAnswers>();
  answers->ping_delay = 300ms;  // the portal's answer comes first
  varrow::testing::run_on_strand(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        start_relays(ex, answers);
        auto ep = quic::Endpoint::bind(ex, {asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0)},
                                       quic::QuicTransportConfig::endpoint_default(), std::nullopt);
        EXPECT_TRUE(ep);
        if (!ep) co_return;
        Client client(ex, std::make_shared<testing::FakeResolver>(), relay_map(), options(*ep), nullptr);
        auto report = co_await client.get_report({true, false}, false, support::async::CancellationToken());
        EXPECT_TRUE(report.udp_v4);
        EXPECT_TRUE(report.global_v4) << report.debug();
        if (!report.global_v4) co_return;
        EXPECT_EQ(report.global_v4->ip(), *IpAddr::parse("10.72.0.1"));  // the NAT's outside address
        EXPECT_EQ(report.captive_portal, false);
        EXPECT_TRUE(report.relay_latency.ipv4.contains(relays_[0].url)) << report.debug();
        for (const auto& r : relays_) EXPECT_TRUE(report.relay_latency.https.contains(r.url)) << report.debug();
        EXPECT_TRUE(report.preferred_relay) << report.debug();
        EXPECT_TRUE(client.qad_conns().v4_conn);

        // The NAT moves to another outside address (its masquerade forgets
        // the old mappings): the report after the change sees the new one.
        const auto iface = lab_->outside_iface_of_nat();
        EXPECT_TRUE(lab_->sh("nsenter --net=/run/netns/{nat} ip addr del 10.72.0.1/24 dev " + iface +
                             " && nsenter --net=/run/netns/{nat} ip addr add 10.72.0.9/24 dev " + iface));
        auto again = co_await client.get_report({true, false}, true, support::async::CancellationToken());
        EXPECT_TRUE(again.global_v4) << again.debug();
        if (again.global_v4) {
          EXPECT_EQ(again.global_v4->ip(), *IpAddr::parse("10.72.0.9"));
        }
        EXPECT_TRUE(again.preferred_relay);
        stop_relays();
        (*ep)->close(0, "");
      },
      30s);
  lab_->leave();
}

}  // namespace
}  // namespace varrow::net_report
