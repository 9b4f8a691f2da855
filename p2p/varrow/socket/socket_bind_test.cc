// The assembled socket over real UDP sockets on loopback: bind, the direct
// addresses, datagrams for endpoint-id mapped addresses, the actor's
// forwarding, close and the abort of a socket dropped without close.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/socket/network_monitor.h"
#include "varrow/socket/socket.h"
#include "varrow/socket/testing/fake_connection.h"
#include "varrow/tls/name.h"

namespace varrow::socket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::async::testing::sleep_for;
using transports::TransportConfig;

constexpr std::string_view kAlpn = "qiv/test/1";

// The port is left at zero so that the system picks a free one and tests can run side by side.
// With required set, an address that cannot be bound makes the whole bind fail.
TransportConfig ip_config(const IpAddr& ip, std::uint8_t prefix, bool required = true) {
  return {transports::ip::Config{{ip, prefix}, 0, 0, required, false}, true};
}
IpAddr v4_loopback() { return IpAddr::v4({127, 0, 0, 1}); }
// Fifteen zero bytes followed by a one is ::1.
IpAddr v6_loopback() {
  Ipv6Bytes b{};
  b[15] = 1;
  return IpAddr::v6(b);
}
std::vector<TransportConfig> loopback_v4() { return {ip_config(v4_loopback(), 32)}; }
std::vector<TransportConfig> loopback_both() { return {ip_config(v4_loopback(), 32), ip_config(v6_loopback(), 128)}; }

// Complete options for a bind without relays: a fresh key, and TLS, sessions and token key made
// for it. A test replaces only what it is about.
SocketOptions options(std::vector<TransportConfig> transports) {
  SocketOptions o(SecretKey::generate());
  o.transports = std::move(transports);
  auto tls = tls::TlsConfig::create(o.secret_key, 8, tls::CryptoProvider::default_provider());
  o.server_config = tls->make_server_config().value();
  // Set before static_config is filled, since that takes a copy of server_config and would
  // otherwise miss the protocol.
  o.server_config.alpn_protocols = {std::string(kAlpn)};
  o.static_config = StaticConfig{
      tls,
      o.server_config,
      tls->make_client_config().value(),
      std::make_shared<const tls::TlsTokenKey>(tls::TlsTokenKey::generate(tls::TokenAead::Aes256Gcm)),
      tls->sessions(),
      std::make_shared<const quic::QuicTransportConfig>(quic::QuicTransportConfig::endpoint_default())};
  o.path_selector = std::make_shared<const BiasedRttPathSelector>();
  o.hooks = std::make_shared<const EndpointHooksList>();
  return o;
}

// Runs `body` on a strand and then the context until no work is left, at
// most `bound`: a task the socket leaves running keeps it from stopping.
bool run_all(asio::io_context& ioc, std::function<asio::awaitable<void>(asio::any_io_executor)> body,
             std::chrono::seconds bound = 10s) {
  // Body and socket share one strand, so their handlers do not overlap even if several threads ran
  // the context.
  auto strand = asio::make_strand(ioc);
  bool done = false;
  // An exception from the body is thrown again here, inside run_for, and so leaves run_all and
  // fails the test.
  asio::co_spawn(strand, body(strand), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(bound);
  EXPECT_TRUE(done) << "the test body did not finish";
  // run_for returns either because no work is left or because the time is up, and stopped() is
  // true only in the first case. A body that ends after one second but leaves a timer pending for
  // a minute therefore gives done == true and a false result after ten seconds.
  return ioc.stopped();
}

// Turns a failed bind into an exception, which ends the calling test body with the error's text.
asio::awaitable<std::shared_ptr<EndpointInner>> must_bind(asio::any_io_executor strand, SocketOptions o) {
  auto r = co_await EndpointInner::bind(strand, std::move(o));
  if (!r) throw std::runtime_error(r.error().to_string());
  co_return std::move(*r);
}

TEST(SocketBind, LoopbackV4AndV6) {
  asio::io_context ioc;
  EXPECT_TRUE(run_all(ioc, [](asio::any_io_executor strand) -> asio::awaitable<void> {
    auto inner = co_await must_bind(strand, options(loopback_both()));
    const auto& sock = *inner->socket();
    auto bound = inner->bound_sockets();
    // The plain ASSERT macros use return, which a coroutine does not allow, hence the CO_ variant.
    // It guards the indexing below.
    CO_ASSERT_TRUE(bound.size() == 2);
    EXPECT_EQ(bound[0].ip(), v4_loopback());
    EXPECT_EQ(bound[1].ip(), v6_loopback());
    EXPECT_NE(bound[0].port(), 0);
    EXPECT_NE(bound[1].port(), 0);
    // These are the addresses as configured, still with port 0, in contrast to bound_sockets()
    // with the ports the system chose.
    EXPECT_EQ(sock.ip_bind_addrs, (std::vector<SocketAddr>{SocketAddr(v4_loopback(), 0), SocketAddr(v6_loopback(), 0)}));
    // Sockets bound to specific addresses report those as direct addresses.
    EXPECT_EQ(sock.direct_addrs.addrs(),
              (std::set<DirectAddr>{{bound[0], DirectAddrType::Local}, {bound[1], DirectAddrType::Local}}));
    EXPECT_TRUE(sock.relay_map.empty());
    // Without a relay transport the status is none, yet its watch must stay open so that watchers
    // do not take it for a shutdown.
    EXPECT_FALSE(sock.home_relay_status().get());
    EXPECT_FALSE(sock.home_relay_status().is_closed());
    EXPECT_NE(sock.debug().find("ip_bind_addrs: [127.0.0.1:0, [::1]:0]"), std::string::npos) << sock.debug();
    EXPECT_TRUE(inner->actor_running());
    EXPECT_FALSE(sock.is_closed());
    co_await inner->close();
    EXPECT_TRUE(sock.is_closed());
  }));
}

TEST(SocketBind, UnspecifiedBindsReportTheInterfaceAddresses) {
  asio::io_context ioc;
  EXPECT_TRUE(run_all(ioc, [](asio::any_io_executor strand) -> asio::awaitable<void> {
    // IPv6 is not required here, so the test also passes on a host that cannot bind it; the
    // expected set is built from whatever was bound.
    std::vector<TransportConfig> unspecified = {ip_config(IpAddr::v4({0, 0, 0, 0}), 0),
                                                ip_config(IpAddr::v6(Ipv6Bytes{}), 0, false)};
    auto inner = co_await must_bind(strand, options(std::move(unspecified)));
    auto bound = inner->bound_sockets();
    auto st = netmon::read_interface_state();
    // Loopback addresses count only when the host has no regular address at all, for example in a
    // container without a network.
    const auto& ips = st.local_addrs_regular.empty() ? st.local_addrs_loopback : st.local_addrs_regular;
    std::set<DirectAddr> expected;
    for (const auto& b : bound) {
      for (const auto& ip : ips) {
        if (ip.is_v4() != b.is_v4()) continue;
        // Deprecated IPv6 addresses are not expected, as they should not be used for new
        // connections.
        if (ip.is_v6() && st.ipv6_flags_of(ip) && st.ipv6_flags_of(ip)->deprecated) continue;
        expected.insert({SocketAddr(ip, b.port()), DirectAddrType::Local});
      }
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(inner->socket()->direct_addrs.addrs(), expected);
    // The remote actors watch the same set.
    co_await inner->close();
  }));
}

TEST(SocketBind, BindErrors) {
  asio::io_context ioc;
  EXPECT_TRUE(run_all(ioc, [](asio::any_io_executor strand) -> asio::awaitable<void> {
    auto two_relays = options(loopback_both());
    // Both maps are empty, which shows that the number of transports alone decides.
    two_relays.relay_transports = {RelayMap(), RelayMap()};
    auto r = co_await EndpointInner::bind(strand, std::move(two_relays));
    CO_ASSERT_TRUE(!r);
    EXPECT_TRUE(r.error().is(BindError::InvalidTransportConfig));
    EXPECT_EQ(r.error().to_string(), "Invalid transport configuration");

    // An address this host does not have, required.
    std::vector<TransportConfig> foreign = {ip_config(IpAddr::v4({198, 51, 100, 1}), 32)};
    auto r2 = co_await EndpointInner::bind(strand, options(std::move(foreign)));
    CO_ASSERT_TRUE(!r2);
    EXPECT_TRUE(r2.error().is(BindError::Sockets));
    EXPECT_EQ(r2.error().message(), "Failed to bind sockets");
    // The system's own failure must remain reachable below the BindError.
    EXPECT_FALSE(r2.error().causes().empty());
  }));
}

// Waits for one datagram on `s`, at most `bound`.
asio::awaitable<std::optional<std::pair<std::vector<std::uint8_t>, asio::ip::udp::endpoint>>> receive_one(
    asio::ip::udp::socket& s, std::chrono::milliseconds bound) {
  // Larger than any datagram expected here, so nothing is cut off. buf and from live in this frame
  // and are filled by the inner coroutine through references, which holds because the frame stays
  // suspended until the wait is over.
  std::vector<std::uint8_t> buf(2048);
  asio::ip::udp::endpoint from;
  auto r = co_await support::async::timeout(
      bound, [&]() -> asio::awaitable<support::Result<std::size_t>> {
        boost::system::error_code ec;
        auto n = co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return support::fail(ec.message());
        co_return n;
      }());
  // A timeout and a socket error look the same to the caller: no datagram.
  if (!r) co_return std::nullopt;
  buf.resize(*r);
  co_return std::pair(std::move(buf), from);
}

// QUIC dials a remote by its endpoint-id mapped address; the transports
// hand the Initial to the remote's state actor, which sends it to the
// address the dial resolved; with no actor the datagram is dropped.
TEST(SocketBind, DatagramsForAnEndpointIdMappedAddressGoThroughTheRemotesActor) {
  asio::io_context ioc;
  EXPECT_TRUE(run_all(ioc, [](asio::any_io_executor strand) -> asio::awaitable<void> {
    auto inner = co_await must_bind(strand, options(loopback_v4()));
    asio::ip::udp::socket peer(strand, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto peer_port = peer.local_endpoint().port();
    const auto remote = SecretKey::generate().public_key();

    const EndpointAddr remote_addr(remote, std::set<TransportAddr>{TransportAddr(SocketAddr(v4_loopback(), peer_port))});
    // Resolving first starts the remote's actor and gives it the peer's loopback address. Without
    // this step the dial below would find no actor.
    auto rx = co_await inner->send_resolve_remote(remote_addr);
    auto resolved = co_await rx.recv();
    CO_ASSERT_TRUE(resolved.has_value());
    EXPECT_TRUE(resolved->has_value());

    auto cfg = inner->static_config().create_client_config({std::string(kAlpn)}, nullptr);
    // Starts a dial and does not wait for it: the peer is a bare UDP socket that speaks no QUIC,
    // so no handshake can complete. The spawned lambda captures by value and holds the endpoint by
    // shared pointer, because it outlives this call.
    const auto dial_addr = [&](const SocketAddr& to, const EndpointId& id) {
      asio::co_spawn(
          strand,
          [ep = inner->quic_endpoint_ptr(), tls = cfg.tls, to = quic::to_endpoint(quic::UdpAddr::from(to)),
           name = tls::name::encode(id)]() -> asio::awaitable<void> { (void)co_await ep->connect(tls, to, name); },
          asio::detached);
    };
    // QUIC is given the mapped address standing for the id, not the peer's real one; translating
    // it is what this test is about.
    const auto dial_to = [&](const EndpointId& id) {
      dial_addr(inner->socket()->mapped_addrs.endpoint_addrs.get(id).socket_addr(), id);
    };
    dial_to(remote);
    auto got = co_await receive_one(peer, 5000ms);
    CO_ASSERT_TRUE(got.has_value());
    // The datagram must leave from the endpoint's own bound socket, not from a separate one.
    EXPECT_EQ(got->second.port(), inner->bound_sockets()[0].port());
    EXPECT_GE(got->first.size(), 1200u);          // a padded Initial
    // The top two bits of the first byte mark a long header: 0xc3 & 0xc0 is 0xc0, whereas a short
    // header such as 0x43 gives 0x40.
    EXPECT_EQ(got->first[0] & 0xc0, 0xc0);        // long header

    // A remote without an actor, a mapped address never handed out, and a
    // relay path with no relay transport: dropped and logged.
    support::log::install("varrow::socket::transports=trace");
    ::testing::internal::CaptureStderr();
    // get() hands out a mapping for this new id, so the address is known, but no actor was started
    // for it.
    dial_to(SecretKey::generate().public_key());
    const auto stranger = SecretKey::generate().public_key();
    // Generated outside the map, so looking it up finds no endpoint id.
    dial_addr(EndpointIdMappedAddr::generate().socket_addr(), stranger);
    const auto relay = RelayUrl::parse("https://relay.qiv-p2p.invalid/").value();
    // The mapping from relay and id exists, but this endpoint has no transport to carry it.
    dial_addr(inner->socket()->mapped_addrs.relay_addrs.get({relay, stranger}).socket_addr(), stranger);
    // The three dials are detached; the pause lets them run on the strand before the captured log
    // is read.
    co_await sleep_for(100ms);
    auto log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    EXPECT_NE(log.find("RemoteStateActor inbox dropped message"), std::string::npos) << log;
    EXPECT_NE(log.find("unknown NodeIdMappedAddr, dropped transmit"), std::string::npos) << log;
    EXPECT_NE(log.find("no valid transport available network_path=Relay"), std::string::npos) << log;

    // The dial keeps the endpoint draining for a while: a second close
    // returns at once meanwhile, and the endpoint is not closed yet.
    bool first_done = false;
    asio::co_spawn(
        strand, [inner]() -> asio::awaitable<void> { co_await inner->close(); },
        [&](std::exception_ptr) { first_done = true; });
    // Gives the first close time to begin, so that the next one meets it in progress.
    co_await sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    co_await inner->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    // Returning early must not be confused with being closed: the first close is still draining.
    EXPECT_FALSE(inner->socket()->is_closed());
    // The first close writes first_done, a local of this coroutine, so the body waits for it
    // before it ends.
    for (int i = 0; i < 1000 && !first_done; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(first_done);
    EXPECT_TRUE(inner->socket()->is_closed());
  }));
}

// Registering a connection has to go through the inbox to the actor and on to the remote map,
// which then holds a running actor for that remote.
TEST(SocketBind, TheActorForwardsConnectionsToTheRemoteMap) {
  asio::io_context ioc;
  EXPECT_TRUE(run_all(ioc, [](asio::any_io_executor strand) -> asio::awaitable<void> {
    auto inner = co_await must_bind(strand, options(loopback_v4()));
    const auto remote = SecretKey::generate().public_key();
    auto conn = std::make_shared<testing::FakeConnection>(true);
    auto receiver = co_await inner->register_connection(remote, conn);
    EXPECT_TRUE(receiver.has_value()) << (receiver ? "" : receiver.error().to_string());
    EXPECT_TRUE(inner->socket()->remote_actors.get(remote).has_value());
    co_await inner->close();

    // Once closed, nobody answers.
    auto late = co_await inner->register_connection(remote, conn);
    // The actor is gone and its inbox with it, so the message and its reply sender are destroyed
    // and the wait ends in an error instead of hanging.
    CO_ASSERT_TRUE(!late);
    EXPECT_TRUE(late.error().is(RemoteStateActorStoppedError::Stopped));
    EXPECT_EQ(late.error().message(), "endpoint state actor stopped");
  }));
}

TEST(SocketShutdown, CloseStopsEverythingInOrderAndOnce) {
  asio::io_context ioc;
  EXPECT_TRUE(run_all(ioc, [](asio::any_io_executor strand) -> asio::awaitable<void> {
    auto inner = co_await must_bind(strand, options(loopback_both()));
    // Held separately so that its task tracker can be examined after the close.
    auto runtime = inner->runtime();
    support::log::install("varrow::socket=trace");
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    co_await inner->close();
    const auto took = std::chrono::steady_clock::now() - start;
    co_await inner->close();  // returns at once
    auto log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    // With no connections there is nothing to drain, so the close must not sit out any long grace
    // period.
    EXPECT_LT(took, 500ms);
    EXPECT_TRUE(inner->socket()->is_closed());
    EXPECT_FALSE(inner->actor_running());
    EXPECT_TRUE(runtime->tasks().is_closed());
    EXPECT_TRUE(runtime->tasks().empty());
    std::size_t at = 0;
    // Each search starts at the previous hit, which checks the order as well as the presence. A
    // missing line leaves the position unchanged, so the later ones are still checked.
    for (const char* line : {"socket closing...", "wait_all_draining start", "wait_all_draining done",
                             "tasks finished in time, shutdown complete", "socket closed"}) {
      auto found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in order in:\n" << log;
      if (found != std::string::npos) at = found;
    }
    // Searching one character past the first hit finds a second start of the shutdown, if there
    // were one.
    EXPECT_EQ(log.find("socket closing...", log.find("socket closing...") + 1), std::string::npos)
        << "the second close did nothing";
    EXPECT_EQ(log.find("Endpoint dropped"), std::string::npos);
    ::testing::internal::CaptureStderr();
    support::log::install("varrow::socket=trace");
    // Drops the test's reference after a full close. The first capture has ended by now, so a new
    // one is needed to see what the destructor logs.
    inner.reset();  // released after close: no error
    log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    EXPECT_EQ(log.find("Endpoint dropped"), std::string::npos) << log;
  }));
}

// A socket released without close aborts its tasks: the context runs out
// of work, nothing holds the shared socket any more, and the runtime's
// tracker is closed and empty.
TEST(SocketShutdown, DroppedWithoutCloseAbortsItsTasks) {
  // These live outside the body because they are examined after the context has run dry. The
  // socket is held weakly so that the test itself does not keep it alive, the runtime strongly so
  // that its state can still be read.
  asio::io_context ioc;
  std::weak_ptr<Socket> sock;
  std::shared_ptr<runtime::Runtime> runtime;
  std::string log;
  EXPECT_TRUE(run_all(ioc, [&](asio::any_io_executor strand) -> asio::awaitable<void> {
    auto inner = co_await must_bind(strand, options(loopback_both()));
    // A remote with a running actor, so that the remote map has a task.
    const EndpointAddr somewhere(SecretKey::generate().public_key(),
                                 std::set<TransportAddr>{TransportAddr(SocketAddr(v4_loopback(), 9))});
    auto rx = co_await inner->send_resolve_remote(somewhere);
    (void)co_await rx.recv();
    sock = inner->socket();
    runtime = inner->runtime();
    support::log::install("varrow::socket=trace");
    ::testing::internal::CaptureStderr();
    // The log is read with no co_await in between, so the lines checked below must come from the
    // destructor itself and not from a task that runs later.
    inner.reset();
    log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
  }));
  // Checked only after run_all: aborted tasks give up their shares of the socket as they unwind on
  // the strand, not at the moment of the reset.
  EXPECT_TRUE(sock.expired());
  EXPECT_TRUE(runtime->tasks().is_closed());
  EXPECT_TRUE(runtime->tasks().empty());
  EXPECT_TRUE(runtime->cancel().is_cancelled());
  const auto err = log.find("Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  EXPECT_NE(err, std::string::npos) << log;
  // Both searches start at the error line, so each message must follow it; their order among
  // themselves is not checked.
  EXPECT_NE(log.find("socket aborting...", err), std::string::npos) << log;
  EXPECT_NE(log.find("socket closed", err), std::string::npos) << log;
}

}  // namespace
}  // namespace varrow::socket
