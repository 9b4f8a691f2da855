/*
 * Checks the message codec and the route table parser on fixed input, then the client against a
 * live responder in a lab of network namespaces. The lab tests share one body, map_and_reach,
 * which puts a responder on the NAT, lets the client ask for a mapping, and sends a datagram from
 * outside to the address it was told. One thread runs everything: it steps into each namespace in
 * turn to open the sockets that belong there, and a single io_context then drives them all.
 */
#include "varrow/portmapper/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varrow/net_report/testing/netlab.h"
#include "varrow/portmapper/gateway.h"
#include "varrow/portmapper/pcp.h"
#include "varrow/portmapper/testing/responder.h"

using namespace std::chrono_literals;

namespace varrow::portmapper {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using net_report::testing::NetLab;

TEST(Pcp, MapMessagesRoundTripAndForeignBytesAreRefused) {
  pcp::MapResponse r;
  r.lifetime = 7200;
  r.epoch = 9;
  r.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  r.internal_port = 4000;
  r.external_port = 4001;
  r.external_ip = asio::ip::make_address_v4("10.72.0.1");
  auto bytes = pcp::encode(r);
  ASSERT_EQ(bytes.size(), pcp::kMapSize);
  auto back = pcp::decode_response(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->external_ip, r.external_ip);
  EXPECT_EQ(back->external_port, 4001);
  EXPECT_EQ(back->nonce, r.nonce);
  // A request is not an answer, a short message is nothing, and an
  // external address that is not IPv4-mapped is refused.
  EXPECT_FALSE(pcp::decode_response(pcp::encode(pcp::MapRequest{})));
  EXPECT_FALSE(pcp::decode_response(std::span(bytes).first(40)));
  // The external address fills bytes 44 to 59, so byte 50 falls in the ten that must be zero for
  // an IPv4-mapped address.
  bytes[50] = 0x20;
  EXPECT_FALSE(pcp::decode_response(bytes));
}

TEST(Gateway, TheFirstDefaultRouteOfTheTableIsTheGateway) {
  // The eth0 subnet row comes first and is passed over, as its destination is not 00000000. In the
  // default row 0100470A is read from its lowest byte up: 0A, 47, 00, 01 gives 10.71.0.1.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0047000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0100470A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_EQ(parse_default_gateway(table), asio::ip::make_address_v4("10.71.0.1"));
  EXPECT_EQ(parse_default_gateway("Iface\n"), std::nullopt);
}

TEST(Client, ADisabledClientNeverMaps) {
  asio::io_context io;
  auto [client, metrics] = Client::create(io.get_executor(), Config{.enabled = false});
  EXPECT_FALSE(client.is_active());
  EXPECT_EQ(metrics, nullptr);
  client.update_local_port(4000);
  client.procure_mapping();
  io.run_for(50ms);
  EXPECT_EQ(client.external_address(), std::nullopt);
}

// The client behind the NAT asks the responder on the NAT for a mapping;
// the responder opens it with a DNAT rule, and a datagram from outside to
// the mapped address reaches the client's socket.
class PortMapLab : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetLab::create();
    if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no lab to leave.
    if (lab_) lab_->leave();
    lab_.reset();
  }

  void map_and_reach(bool answer_pcp, Protocol expected) {
    asio::io_context io;
    auto options = std::make_shared<testing::ResponderOptions>();
    options->external_ip = asio::ip::make_address_v4("10.72.0.1");
    options->answer_pcp = answer_pcp;
    NetLab* lab = lab_.get();
    const std::string out_iface = lab->outside_iface_of_nat();
    // The responder calls this before it sends its answer, so the DNAT rule is in place by the
    // time the client learns its address. A lifetime of 0 is a deletion and adds no rule.
    options->on_grant = [lab, out_iface](const testing::Grant& g) {
      if (g.lifetime == 0) return;
      EXPECT_TRUE(lab->sh(fmt::format(
          "echo 'table ip pm {{ chain pre {{ type nat hook prerouting priority -100; iifname \"{}\" udp dport {} dnat "
          "to {}:{}; }}; }}' | nsenter --net=/run/netns/{{nat}} nft -f -",
          out_iface, g.external_port, g.internal_ip.to_string(), g.internal_port)));
    };
    // A socket stays in the namespace its thread was in when it was opened. That is why each
    // enter() comes just before the socket meant for that side, and why the thread ends up in the
    // client's namespace before the client is created.
    ASSERT_TRUE(lab_->enter(NetLab::Ns::Nat));
    udp::socket responder(io, udp::endpoint(asio::ip::make_address("10.71.0.1"), pcp::kServerPort));
    ASSERT_TRUE(lab_->enter(NetLab::Ns::Outside));
    udp::socket outside(io, udp::endpoint(asio::ip::make_address("10.72.0.2"), 0));
    ASSERT_TRUE(lab_->enter(NetLab::Ns::Client));
    testing::serve_port_mapping(io.get_executor(), std::move(responder), options);
    udp::socket mine(io, udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    const std::uint16_t port = mine.local_endpoint().port();

    auto [client, metrics] = Client::create(io.get_executor(), Config{.enable_upnp = false});
    client.update_local_port(port);
    client.procure_mapping();
    auto watch = client.watch_external_address();
    std::optional<ExternalAddr> got;
    std::string received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!got) {
            auto v = co_await watch.changed();
            if (!v) co_return;
            got = *v;
          }
          // The mapping opens the NAT for a sender it never heard of.
          co_await outside.async_send_to(asio::buffer(std::string("through the mapping")), *got, asio::use_awaitable);
          std::array<char, 64> buf;
          udp::endpoint from;
          auto n = co_await mine.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
          received.assign(buf.data(), n);
          io.stop();
        },
        asio::detached);
    // The coroutine stops the context once the datagram is in; the 8 seconds only bound a run
    // where no mapping or no datagram arrives.
    io.run_for(8s);
    ASSERT_TRUE(got) << "no external address";
    EXPECT_EQ(got->address(), asio::ip::make_address("10.72.0.1"));
    EXPECT_EQ(got->port(), port);
    EXPECT_EQ(client.mapped_by(), expected);
    EXPECT_EQ(received, "through the mapping");
    // The NAT-PMP case expects 1 as well, so trying PCP first and then falling back has to count
    // as one attempt.
    EXPECT_EQ(metrics->attempts.get(), 1u);
  }

  std::unique_ptr<NetLab> lab_;
};

TEST_F(PortMapLab, PcpMapsThePortAndTheMappedAddressReachesTheClient) { map_and_reach(true, Protocol::Pcp); }

// With answer_pcp off the responder stays silent on PCP requests instead of refusing them, so the
// client has to move on without any reply.
TEST_F(PortMapLab, NatPmpTakesOverWhenNoPcpAnswers) { map_and_reach(false, Protocol::NatPmp); }

}  // namespace
}  // namespace varrow::portmapper
