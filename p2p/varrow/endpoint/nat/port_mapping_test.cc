// Port mapping through a NAT: with a NAT-PMP/PCP responder on its NAT, an
// endpoint behind a port-restricted NAT maps its port, publishes the
// mapped address, and a peer behind a symmetric NAT (which without the
// mapping stays on the relay) reaches it directly through the mapping.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "support/log.h"
#include "varrow/socket/socket.h"
#include "varrow/endpoint/nat/pair.h"
#include "varrow/portmapper/pcp.h"
#include "varrow/portmapper/testing/responder.h"

namespace varrow::endpoint::nat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address the port mapping gave, once the endpoint publishes it.
asio::awaitable<std::optional<SocketAddr>> mapped_addr(Endpoint ep) {
  std::optional<SocketAddr> got;
  for (const auto& d : ep.inner()->socket()->direct_addrs.addrs())
    if (d.typ == socket::DirectAddrType::Portmapped) got = d.addr;
  if (!got) co_return std::nullopt;
  for (const auto& t : ep.addr().addrs)
    if (t.is_ip() && t.ip() == *got) co_return got;
  co_return std::nullopt;
}

TEST(NatPortMapping, APeerBehindASymmetricNatReachesTheMappedPortDirectly) {
  support::log::install_from_env();
  auto lab = Lab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
  auto relay = LabRelay::start(**lab);
  ASSERT_TRUE(relay) << relay.error().to_string();
  auto mapped = (*lab)->add_side(NatKind::PortRestricted);
  auto other = (*lab)->add_side(NatKind::Symmetric);
  ASSERT_TRUE(mapped && other);

  // The responder grants what is asked and opens the way with a DNAT rule
  // on the NAT, as a router would.
  auto nat_thread = NsThread::start(mapped->nat_ns);
  ASSERT_TRUE(nat_thread) << nat_thread.error().to_string();
  auto options = std::make_shared<portmapper::testing::ResponderOptions>();
  options->external_ip = asio::ip::make_address_v4(mapped->public_ip);
  std::atomic<int> grants{0};
  const Lab* l = lab->get();
  const Side side = *mapped;
  options->on_grant = [l, side, &grants](const portmapper::testing::Grant& g) {
    if (g.lifetime == 0) return;
    auto st = l->sh(fmt::format(
        "{} nft -f - <<'EOF'\n"
        "table ip pm {{ chain pre {{ type nat hook prerouting priority -110; iifname \"{}\" udp dport {} dnat to {}:{}; }}; "
        "}}\nEOF\n",
        in_ns(side.nat_ns), side.nat_out_iface, g.external_port, g.internal_ip.to_string(), g.internal_port));
    EXPECT_TRUE(st) << st.error().to_string();
    ++grants;
  };
  const auto inside = asio::ip::udp::endpoint(asio::ip::make_address(mapped->nat_inside_ip), portmapper::pcp::kServerPort);
  auto ex = (*nat_thread)->executor();
  ASSERT_TRUE((*nat_thread)->call([&]() -> asio::awaitable<void> {
    portmapper::testing::serve_port_mapping(ex, asio::ip::udp::socket(ex, inside), options);
    co_return;
  }()));

  PeerOptions with_mapping;
  with_mapping.port_mapping = true;
  auto pair = connect_pair(*mapped, *other, **relay, with_mapping, {});
  ASSERT_TRUE(pair) << pair.error().to_string();
  auto& p = **pair;

  // The mapped address is published among the endpoint's addresses.
  std::optional<SocketAddr> published;
  const auto deadline = Clock::now() + 30s;
  while (!published && Clock::now() < deadline) {
    published = p.accepting->thread().call(mapped_addr(p.accepting->endpoint())).value_or(std::nullopt);
    if (!published) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(published) << "no mapped address published";
  EXPECT_EQ(published->ip().to_string(), mapped->public_ip);
  EXPECT_GT(grants.load(), 0);
  std::cout << "published mapped address " << published->to_string() << "\n" << std::flush;

  const auto start = Clock::now();
  bool direct = false;
  while (!direct && Clock::now() - start < 30s) {
    direct = is_direct(p.selected_at_dialing());
    if (!direct) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(direct) << "the symmetric side never went direct";
  auto at = p.selected_at_dialing();
  ASSERT_TRUE(is_direct(at));
  EXPECT_EQ(at->ip(), *published);

  auto t = start_transfer(p, 4u << 20, 5);
  ASSERT_EQ(t->read.wait_for(60s), std::future_status::ready);
  auto read = t->read.get();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, 4u << 20);
  pair->reset();
  nat_thread->reset();
}

}  // namespace
}  // namespace varrow::endpoint::nat
