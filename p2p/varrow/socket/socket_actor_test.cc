#include "varrow/socket/socket_actor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/async/testing/run.h"
#include "support/log.h"

namespace varrow::socket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

IpAddr ip(std::string_view text) { return IpAddr::parse(text).value(); }

// An actor over one loopback socket, with an interface state the test sets.
struct ActorFixture {
  asio::io_context ioc;
  asio::any_io_executor strand = asio::make_strand(ioc);
  support::async::CancellationToken root;
  std::mutex state_mutex;
  netmon::InterfaceState state;
  std::shared_ptr<transports::Transports> transports;
  std::shared_ptr<Socket> sock;
  std::shared_ptr<netmon::Monitor> monitor;
  std::unique_ptr<Actor> actor;
  std::optional<support::async::Sender<ActorMessage>> inbox_tx;
  std::optional<support::async::Receiver<ActorMessage>> inbox_rx;

  ActorFixture() {
    state.local_addrs_regular = {ip("192.0.2.2")};
    state.local_addrs_loopback = {ip("127.0.0.1")};
    state.have_v4 = true;
    state.default_route_interface = "eth0";
    EndpointMetrics metrics;
    transports = std::make_shared<transports::Transports>(
        transports::Transports::bind({{transports::ip::Config{{ip("127.0.0.1"), 32}, 0, 0, true, false}, true}},
                                     metrics.socket)
            .value());
    auto lookup = std::make_shared<address_lookup::AddressLookupServices>(metrics.address_lookup);
    DiscoveredDirectAddrs direct;
    auto remote_map = std::make_unique<RemoteMap>(strand, metrics.socket, direct.watch_sockets(), lookup, root.child(),
                                                  std::make_shared<const BiasedRttPathSelector>());
    sock = std::make_shared<Socket>(Socket::Parts{
        .strand = strand,
        .at_close_start = {},
        .at_endpoint_closed = {},
        .direct_addrs = direct,
        .remote_actors = remote_map->remote_actors(),
        .mapped_addrs = remote_map->mapped_addrs(),
        .local_addrs_watch = transports->local_addrs_watch(),
        .home_relay_watch = support::async::Watchable<std::optional<transports::RelayStatus>>(std::nullopt).watch(),
        .ip_bind_addrs = transports->ip_bind_addrs(),
        .relay_map = RelayMap(),
        .address_lookup = lookup,
        .address_lookup_user_data = std::nullopt,
        .configured_addrs = {},
        .metrics = metrics,
        .hooks = nullptr,
    });
    monitor = netmon::Monitor::create(strand, root.child(), [this] {
                std::lock_guard lock(state_mutex);
                return state;
              }).value();
    auto [done_tx, done_rx] = support::async::channel<Unit>(8);
    actor = std::make_unique<Actor>(ActorParts{{}, sock, std::move(remote_map), monitor,
                                               transports->create_network_change_sender(), std::move(done_rx),
                                               std::move(done_tx), root.child()});
    auto [tx, rx] = support::async::channel<ActorMessage>(kActorInboxCapacity);
    inbox_tx = std::move(tx);
    inbox_rx = std::move(rx);
  }
  ~ActorFixture() {
    root.cancel();
    actor.reset();
    monitor.reset();
    ioc.run_for(1s);
  }
  // Changes the host's state; the monitor sees it when it looks again.
  void set_state(std::function<void(netmon::InterfaceState&)> f, bool look = true) {
    {
      std::lock_guard lock(state_mutex);
      f(state);
    }
    if (look) monitor->check_now();
  }
  SocketAddr local() const { return transports->ip().v4[0]->local_addr(); }
};

TEST(SocketActor, ReStunWithoutRelaysComputesLocallyAndWaitsAFullPeriod) {
  ActorFixture f;
  const auto reports = f.sock->net_report.version();
  f.actor->new_re_stun_timer(false);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_LE(*f.actor->next_re_stun(), now);  // the first tick comes at once

  f.actor->re_stun(UpdateReason::Periodic);
  EXPECT_EQ(f.sock->direct_addrs.addrs(), (std::set<DirectAddr>{{f.local(), DirectAddrType::Local}}));
  const auto next = *f.actor->next_re_stun() - now;
  EXPECT_GE(next, 20s);
  EXPECT_LE(next, 26s + 100ms);
  EXPECT_EQ(f.sock->net_report.version(), reports) << "no report was asked for";
  // The published address follows the direct addresses.
  auto published = f.sock->address_lookup->last_data();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->addrs, (std::set<TransportAddr>{TransportAddr(f.local())}));
}

TEST(SocketActor, WithRelaysARequestRecordsItsReasonWithoutAReport) {
  ActorFixture f;
  const auto relay = RelayUrl::parse("https://relay.qiv-p2p.invalid/").value();
  f.sock->relay_map.insert(relay, std::make_shared<const RelayConfig>(RelayConfig{relay, std::nullopt, std::nullopt}));
  auto watcher = f.sock->net_report.watch();
  f.actor->re_stun(UpdateReason::RelayMapChange);
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(f.sock->net_report.get().why, UpdateReason::RelayMapChange);
}

TEST(SocketActor, ALinkChangeWithoutDefaultRouteWaitsForOne) {
  ActorFixture f;
  f.set_state([](auto& s) { s.default_route_interface.reset(); });
  f.actor->handle_network_change(false);
  auto pending = f.actor->pending_network_change();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->interval, 100ms);
  EXPECT_FALSE(pending->is_major);
  const auto started = pending->started;

  f.actor->handle_network_change(true);  // merges its flag, changes nothing else
  pending = f.actor->pending_network_change();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->is_major);
  EXPECT_EQ(pending->started, started);
  EXPECT_EQ(pending->interval, 100ms);

  f.actor->on_pending_network_change_deadline();  // still no route: the wait doubles
  EXPECT_EQ(f.actor->pending_network_change()->interval, 200ms);
  f.actor->on_pending_network_change_deadline();
  EXPECT_EQ(f.actor->pending_network_change()->interval, 400ms);

  f.set_state([](auto& s) { s.default_route_interface = "eth0"; });
  f.actor->on_pending_network_change_deadline();
  EXPECT_FALSE(f.actor->pending_network_change());

  f.actor->handle_network_change(false);  // a route exists: no wait
  EXPECT_FALSE(f.actor->pending_network_change());
}

// The running actor: a NetworkChange message makes the monitor look again;
// the new interface state is a major link change.
TEST(SocketActor, NetworkChangeMessageLeadsToALinkChange) {
  ActorFixture f;
  auto& metrics = *f.sock->metrics.socket;
  support::async::CancellationToken stop = f.root.child();
  bool ended = false;
  asio::co_spawn(f.strand,
                 Actor::run(std::move(f.actor), std::move(*f.inbox_rx), f.sock->local_addrs_watch, stop),
                 [&](std::exception_ptr) { ended = true; });
  f.set_state([](auto& s) { s.local_addrs_regular.push_back(IpAddr::parse("198.51.100.4").value()); }, false);
  support::log::install("varrow::_events=debug");
  ::testing::internal::CaptureStderr();
  bool sent = false, done = false;
  asio::co_spawn(
      f.strand,
      [&]() -> asio::awaitable<void> {
        ActorMessage msg{ActorMessage::NetworkChange{}};
        sent = (co_await f.inbox_tx->send(std::move(msg))).has_value();
        for (int i = 0; i < 200 && metrics.actor_link_change.get() == 0; ++i)
          co_await support::async::testing::sleep_for(10ms);
        stop.cancel();
      },
      [&](std::exception_ptr) { done = true; });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!(done && ended) && std::chrono::steady_clock::now() < until) f.ioc.run_one_for(100ms);
  auto log = ::testing::internal::GetCapturedStderr();
  support::log::uninstall();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(ended);
  EXPECT_EQ(metrics.actor_link_change.get(), 1u);
  EXPECT_GE(metrics.actor_tick_msg.get(), 1u);
  EXPECT_NE(log.find("varrow::_events::link_change"), std::string::npos) << log;
  EXPECT_NE(log.find("is_major=true"), std::string::npos) << log;
}

}  // namespace
}  // namespace varrow::socket

namespace varrow::socket {
namespace {

TEST(SocketActor, AFinishedReportBecomesDirectAddressesAndTellsTheRelaysOfIpv6) {
  ActorFixture f;
  net_report::Report report;
  report.udp_v6 = true;
  report.global_v4 = SocketAddr::parse("203.0.113.5:6000");
  report.mapping_varies_by_dest_ipv4 = true;  // no bind port is fixed: nothing more is added
  f.actor->handle_net_report_report(report);
  auto addrs = f.sock->direct_addrs.addrs();
  EXPECT_TRUE(addrs.contains(DirectAddr{*SocketAddr::parse("203.0.113.5:6000"), DirectAddrType::Qad}));
  for (const auto& a : addrs) EXPECT_NE(a.typ, DirectAddrType::Qad4LocalPort) << a.debug();
  EXPECT_TRUE(f.sock->ipv6_reported->load());
  // No report: the observed address goes again.
  f.actor->handle_net_report_report(std::nullopt);
  EXPECT_FALSE(f.sock->direct_addrs.addrs().contains(
      DirectAddr{*SocketAddr::parse("203.0.113.5:6000"), DirectAddrType::Qad}));
}

}  // namespace
}  // namespace varrow::socket
