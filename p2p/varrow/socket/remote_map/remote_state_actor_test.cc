// A remote state actor over a real QUIC connection on IPv4 and IPv6
// loopback, with one IPv4 path slowed down by a forwarder.
#include "varrow/socket/remote_map/remote_state_actor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "varrow/socket/quic_path_connection.h"
#include "varrow/socket/remote_map/holepunch.h"
#include "varrow/socket/remote_map/remote_map.h"
#include "varrow/socket/testing/delay_forwarder.h"
#include "support/async/testing/run.h"
#include "varrow/testing/coroutine_test.h"
#include "varrow/tls/name.h"
#include "varrow/tls/session.h"

namespace varrow::socket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using quic::UdpEndpoint;

// CO_ASSERT_TRUE for a coroutine that returns a text.
#define CO_REQUIRE_TEXT(cond)                 \
  do {                                        \
    if (!(cond)) {                            \
      ADD_FAILURE() << "required: " << #cond; \
      co_return std::string("set-up failed"); \
    }                                         \
  } while (0)

template <class F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  varrow::testing::run_on_strand(std::move(body), limit);
}

using varrow::testing::Keys;

UdpEndpoint local(const char* ip) {
  return UdpEndpoint(asio::ip::make_address(ip), 0);
}

// A remote map of the test's own, with `own` as this side's direct
// addresses, that takes the test's connections.
struct OwnMap {
  // No default argument: g++ 12 cannot evaluate a braced default inside a
  // coroutine.
  explicit OwnMap(asio::any_io_executor ex) : OwnMap(std::move(ex), CandidateSet()) {}
  OwnMap(asio::any_io_executor ex, CandidateSet own)
      : direct_addrs(std::move(own)),
        map(std::move(ex), metrics, direct_addrs.watch(),
            std::make_shared<address_lookup::AddressLookupServices>(
                std::make_shared<address_lookup::Metrics>()),
            cancel, std::make_shared<BiasedRttPathSelector>()) {}

  // Hands `conn`, a connection to `remote`, to the map; the watcher of its
  // paths.
  awaitable<support::Result<PathStateReceiver>> add(EndpointId remote, ConnHandle conn) {
    auto [tx, rx] = support::async::oneshot<PathStateReceiver>();
    co_await map.add_connection(remote, std::move(conn), std::move(tx));
    co_return co_await rx.recv();
  }
  // Cancels the map's actors; whether one of them then ended.
  awaitable<bool> stop() {
    cancel.cancel();
    auto exit = co_await map.join_next();
    co_return exit.has_value();
  }

  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  support::async::Watchable<CandidateSet> direct_addrs;
  support::async::CancellationToken cancel;
  RemoteMap map;
};

// The server side's actor follows the paths the client opens; each new or
// abandoned path makes it choose again. The first path is IPv6 through the
// forwarder, beside it a direct IPv4 path. IPv6 stays selected while its
// time after the 3 ms bias is the lower one, and also while it is worse by
// less than the 5 ms margin; past the margin the actor moves to IPv4.
//
// The round-trip times on a busy machine wander by milliseconds, which can
// tip a choice made at the wrong moment; the scenario is tried up to three
// times and must come out right once. Setting it up failing is a failure
// at once.
awaitable<std::string> margin_scenario(asio::any_io_executor ex) {
  std::string failure;
  auto check = [&failure](bool ok, std::string what) {
    if (!ok && failure.empty()) failure = std::move(what);
  };
  {
    Keys k;
    auto cfg = quic::QuicTransportConfig::endpoint_default();
    auto server = quic::Endpoint::bind(ex, {local("127.0.0.1"), local("127.0.0.2"), local("::1")},
                                       cfg, k.server_config())
                      .value();
    auto client =
        quic::Endpoint::bind(ex, {local("127.0.0.1"), local("::1")}, cfg, std::nullopt).value();
    const auto server_addrs = server->local_addrs();
    CO_REQUIRE_TEXT(server_addrs.size() == 3u);
    // The forwarder runs on a thread of its own: its hops then add no
    // queueing behind the endpoints' work to the forwarded path.
    asio::io_context forwarder_io;
    auto forwarder =
        std::make_shared<testing::DelayForwarder>(forwarder_io.get_executor(), server_addrs[2]);
    auto forwarder_work = asio::make_work_guard(forwarder_io);
    std::thread forwarder_thread([&] { forwarder_io.run(); });
    struct Join {
      std::function<void()> f;
      ~Join() { f(); }
    } join{[&] {
      asio::post(forwarder_io, [forwarder] { forwarder->close(); });
      forwarder_work.reset();
      forwarder_thread.join();
    }};

    auto dialed = co_await client->connect(k.client_config(), forwarder->front(),
                                           tls::name::encode(k.server.public_key()));
    CO_REQUIRE_TEXT(dialed);
    quic::Connection c = *dialed;
    auto accepted = co_await server->accept();
    CO_REQUIRE_TEXT(accepted);
    ConnHandle conn = make_path_connection(*accepted);

    OwnMap own(ex);
    auto watcher_r = co_await own.add(k.client.public_key(), conn);
    CO_REQUIRE_TEXT(watcher_r);
    PathStateReceiver watcher = std::move(*watcher_r);

    auto show = [](const PathSnapshot& s) {
      std::string out;
      for (std::size_t i = 0; i < s.size(); ++i)
        out += fmt::format("{}{} rtt={}ns ", s[i].id() == s.selected_id() ? "*" : "",
                           s[i].remote().to_string(), s[i].rtt() ? s[i].rtt()->count() : -1);
      return out;
    };
    // Pings (through network changes) keep fresh round-trip times coming.
    auto settle = [&](auto pred) -> awaitable<bool> {
      for (int i = 0; i < 200; ++i) {
        if (pred(watcher.get(conn))) co_return true;
        own.map.on_network_change(false);
        co_await support::async::testing::sleep_for(50ms);
      }
      ADD_FAILURE() << "never settled: " << show(watcher.get(conn));
      co_return false;
    };
    auto measured = [](std::size_t n) {
      return [n](const PathSnapshot& s) {
        if (s.size() != n) return false;
        for (std::size_t i = 0; i < s.size(); ++i)
          if (!s[i].rtt()) return false;
        return true;
      };
    };
    // The time of the family's path; none while unmeasured.
    auto rtt_of = [](const PathSnapshot& s, bool v6) -> std::optional<std::chrono::nanoseconds> {
      for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].remote().is_ip() && s[i].remote().ip().is_v6() == v6 && s[i].rtt())
          return *s[i].rtt();
      return std::nullopt;
    };
    // IPv6 minus IPv4 lies within [lo, hi].
    auto gap_within = [&](std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
      return [&, lo, hi](const PathSnapshot& s) {
        auto a = rtt_of(s, true), b = rtt_of(s, false);
        return a && b && *a - *b >= lo && *a - *b <= hi;
      };
    };
    auto selected_v6 = [](const PathSnapshot& s) {
      auto sel = s.selected();
      return sel && sel->remote().is_ip() && sel->remote().ip().is_v6();
    };
    auto selected_v4 = [](const PathSnapshot& s) {
      auto sel = s.selected();
      return sel && sel->remote().is_ip() && sel->remote().ip().is_v4();
    };
    // One more path comes and goes, so that the actor chooses twice.
    const auto extra = quic::to_udp_addr(server_addrs[1]);
    auto churn = [&]() -> awaitable<bool> {
      auto id = c.open_path(quic::NetworkPath{extra, std::nullopt}, quic::PathStatus::Backup);
      if (!id) co_return false;
      if (!co_await settle(measured(3))) co_return false;
      if (auto closed = c.close_path(*id, 0); !closed) co_return false;
      co_return co_await settle([](const PathSnapshot& s) { return s.size() == 2; });
    };

    // With IPv6 measured first, it is the only candidate when IPv4 opens.
    CO_REQUIRE_TEXT(co_await settle(measured(1)));
    auto v4 = c.open_path(quic::NetworkPath{quic::to_udp_addr(server_addrs[0]), std::nullopt},
                          quic::PathStatus::Backup);
    CO_REQUIRE_TEXT(v4);
    CO_REQUIRE_TEXT(co_await settle(measured(2)));
    CO_REQUIRE_TEXT(co_await settle(gap_within(-2ms, 1ms)));
    CO_REQUIRE_TEXT(co_await churn());
    auto snap = watcher.get(conn);
    check(selected_v6(snap), "the lower biased time: " + show(snap));

    // Slower by about 4 ms: after the bias a little slower than IPv4, well
    // within the margin. (The gaps asked for leave room for the times to
    // wander while the test machine is busy.)
    forwarder->set_delay(2ms);
    CO_REQUIRE_TEXT(co_await settle(gap_within(3500us, 6ms)));
    CO_REQUIRE_TEXT(co_await churn());
    snap = watcher.get(conn);
    check(selected_v6(snap), "within the margin: " + show(snap));

    forwarder->set_delay(15ms);
    CO_REQUIRE_TEXT(co_await settle(gap_within(20ms, 1h)));
    check(selected_v6(watcher.get(conn)), "no choice without a path change");
    CO_REQUIRE_TEXT(co_await churn());
    snap = watcher.get(conn);
    check(selected_v4(snap), "past the margin: " + show(snap));

    auto stopped = co_await own.stop();
    EXPECT_TRUE(stopped);
    c.close(0, "done");
  }
  co_return failure;
}

TEST(RemoteStateActorPaths, SelectionKeepsTheLowerBiasedRttAndSwitchesPastTheMargin) {
  run(
      [](asio::any_io_executor ex) -> awaitable<void> {
        std::string failure;
        for (int attempt = 0; attempt < 3; ++attempt) {
          failure = co_await margin_scenario(ex);
          if (failure.empty()) co_return;
        }
        ADD_FAILURE() << failure;
      },
      std::chrono::seconds(60));
}

// The client side's actor answers the connection with its path watcher,
// advertises the endpoint's direct addresses as candidates and holepunches:
// a connection that starts on IPv4 gets a path on IPv6.
TEST(RemoteStateActorPaths, ClientActorHolepunchesToTheOtherFamily) {
  run(
      [](asio::any_io_executor ex) -> awaitable<void> {
        Keys k;
        auto cfg = quic::QuicTransportConfig::endpoint_default();
        auto server =
            quic::Endpoint::bind(ex, {local("127.0.0.1"), local("::1")}, cfg, k.server_config())
                .value();
        auto client =
            quic::Endpoint::bind(ex, {local("127.0.0.1"), local("::1")}, cfg, std::nullopt).value();
        auto dialed = co_await client->connect(k.client_config(), server->local_addrs()[0],
                                               tls::name::encode(k.server.public_key()));
        CO_ASSERT_TRUE(dialed);
        auto accepted = co_await server->accept();
        CO_ASSERT_TRUE(accepted);
        ConnHandle conn = make_path_connection(*dialed);
        // The server's own actor would advertise its addresses; here it is done
        // by hand.
        ConnHandle server_conn = make_path_connection(*accepted);
        CandidateSet server_candidates;
        for (const auto& a : server->local_addrs())
          server_candidates.insert(quic::to_udp_addr(a).to_socket_addr());
        update_qnt_candidates(*server_conn, server_candidates);

        CandidateSet own;
        for (const auto& a : client->local_addrs())
          own.insert(quic::to_udp_addr(a).to_socket_addr());
        OwnMap client_map(ex, own);
        auto watcher = co_await client_map.add(k.server.public_key(), conn);
        CO_ASSERT_TRUE(watcher);
        auto events = watcher->subscribe();
        EXPECT_EQ(watcher->get(conn).size(), 1u) << "the first path is registered at once";
        EXPECT_EQ(conn->local_nat_candidates().value().size(), 2u)
            << "both direct addresses advertised";

        bool v6_opened = false;
        while (!v6_opened) {
          auto e = co_await events.next();
          CO_ASSERT_TRUE(e);
          if (auto* ev = std::get_if<PathEvent>(&*e))
            v6_opened = ev->kind == PathEvent::Kind::Opened && ev->remote.is_ip() &&
                        ev->remote.ip().is_v6();
        }
        EXPECT_GE(client_map.metrics->holepunch_attempts.get(), 1u);
        EXPECT_EQ(client_map.metrics->num_conns_opened.get(), 1u);

        auto stopped = co_await client_map.stop();
        EXPECT_TRUE(stopped);
        (*dialed).close(0, "done");
      },
      std::chrono::seconds(15));
}

}  // namespace
}  // namespace varrow::socket
