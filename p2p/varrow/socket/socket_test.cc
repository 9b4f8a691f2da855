/*
 * Exercises the shared socket state without real network traffic: received batches go straight
 * into process_datagrams, and watchable values stand in for the transports. A fixture builds a
 * Socket from those values, and a batch helper keeps buffers, metadata and sources in step so that
 * each slot lines up. The tests then read back the rewritten metadata, the address maps, the
 * metrics and the log text. The rest checks small value types: the network change hint, the TLS
 * configurations, and the texts of errors and messages.
 */
#include "varrow/socket/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/log.h"
#include "varrow/socket/socket_actor.h"
#include "varrow/tls/session_store.h"

namespace varrow::socket {
namespace {

using transports::Addr;
using transports::RecvInfo;
using transports::RecvMeta;

SocketAddr sa(std::string_view text) { return SocketAddr::parse(text).value(); }
RelayUrl url(std::string_view text) { return RelayUrl::parse(text).value(); }

// A socket on its own: no transports or actors behind it.
struct SocketFixture {
  // The io_context lends its executor but is not run by these tests, so whatever they check has to
  // happen synchronously.
  boost::asio::io_context ioc;
  RemoteActorMap actors;
  support::async::Watchable<std::vector<Addr>> locals{std::vector<Addr>{}};
  support::async::Watchable<std::optional<transports::RelayStatus>> home{std::nullopt};
  // Declared last and therefore destroyed first, while the context, the actor map and the
  // watchables it was built from still exist.
  std::shared_ptr<Socket> sock;

  // The designated initialisers leave out the relay handles and the tokens, which keep their
  // defaults. home starts at none and stays so unless a test sets it.
  explicit SocketFixture(std::vector<SocketAddr> bind_addrs = {}) {
    EndpointMetrics metrics;
    sock = std::make_shared<Socket>(Socket::Parts{
        .strand = ioc.get_executor(),
        .direct_addrs = {},
        .remote_actors = actors.read_only(),
        .mapped_addrs = {},
        .local_addrs_watch = locals.watch(),
        .home_relay_watch = home.watch(),
        .ip_bind_addrs = std::move(bind_addrs),
        .relay_map = RelayMap(),
        .address_lookup = std::make_shared<address_lookup::AddressLookupServices>(metrics.address_lookup),
        .address_lookup_user_data = std::nullopt,
        .configured_addrs = {},
        .metrics = metrics,
        .hooks = nullptr,
    });
  }
  const SocketMetrics& m() const { return *sock->metrics.socket; }
};

// One received batch: a buffer, a metadata entry and a source per slot.
struct Batch {
  // Owns the bytes; bufs holds only views into it.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<RecvMeta> metas;
  std::vector<RecvInfo> infos;

  // The bytes are padded with zeros or cut to len, so the buffer is as long as the metadata
  // claims. Leaving bytes out gives an all-zero payload, which is not a valid QUIC Initial.
  void add(RecvInfo info, std::size_t len, std::size_t stride, std::vector<std::uint8_t> bytes = {}) {
    bytes.resize(len);
    storage.push_back(std::move(bytes));
    // A relay or custom source has no socket address, so [::]:0 takes its place until processing
    // writes the mapped one.
    metas.push_back(RecvMeta{info.remote.is_ip() ? info.remote.ip() : sa("[::]:0"), len, stride, std::nullopt});
    infos.push_back(std::move(info));
  }
  void process(const Socket& s) {
    // The views are rebuilt on every call, which keeps exactly one per slot even if entries were
    // added or the batch is processed again.
    bufs.clear();
    for (auto& b : storage) bufs.emplace_back(b);
    s.process_datagrams(bufs, metas, infos);
  }
};

// A client's first Initial as far as its header goes: long header, version
// 1, 8-byte ids, no token, padded to the 1200 bytes a first Initial needs.
std::vector<std::uint8_t> first_initial() {
  // The 24 bytes are one flag byte, four of version, a length and eight bytes for each of the two
  // ids, and a zero token length: 1 + 4 + 9 + 9 + 1.
  std::vector<std::uint8_t> d = {0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 0};
  // The length field covers what follows it: 1200 - 24 - 2 = 1174, or 0x496. As a two-byte QUIC
  // integer it carries the prefix 0x40, which gives the bytes 0x44 and 0x96.
  const std::size_t rest = 1200 - d.size() - 2;
  d.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  d.push_back(static_cast<std::uint8_t>(rest & 0xff));
  d.resize(1200, 0);
  return d;
}

TEST(ProcessDatagrams, CountsDatagramsAndSegmentBatches) {
  // One slot may carry several datagrams of stride bytes each, the last one possibly shorter: 3000
  // bytes at stride 1200 are 1200 + 1200 + 600, so three datagrams and one segment batch. A length
  // with stride 0 cannot be split, so the slot is emptied and its 100 bytes are not counted,
  // although it still counts as one datagram. An empty slot also counts as one.
  struct Case {
    std::size_t len, stride, datagrams, gro;
    const char* log;
    std::size_t len_after;
  };
  const Case cases[] = {
      {3000, 1200, 3, 1, "GRO datagram received", 3000},
      {1200, 1200, 1, 0, "datagram received", 1200},
      {100, 0, 1, 0, "received datagram with stride=0 but len>0", 0},
      {0, 0, 1, 0, "datagram received", 0},
  };
  for (const auto& c : cases) {
    // A new socket for each case, so the counters start at zero.
    SocketFixture f;
    Batch b;
    b.add({Addr::from(sa("127.0.0.1:9")), std::nullopt}, c.len, c.stride);
    support::log::install("varrow::socket=trace");
    ::testing::internal::CaptureStderr();
    b.process(*f.sock);
    auto log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    EXPECT_EQ(f.m().recv_datagrams.get(), c.datagrams) << c.len << "/" << c.stride;
    EXPECT_EQ(f.m().recv_gro_datagrams.get(), c.gro) << c.len << "/" << c.stride;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(b.metas[0].len, c.len_after);
    EXPECT_EQ(f.m().recv_data_ipv4.get(), c.len_after);
  }
}

TEST(ProcessDatagrams, RelayAndCustomSourcesGetMappedAddresses) {
  SocketFixture f;
  const auto a = SecretKey::generate().public_key(), other = SecretKey::generate().public_key();
  const auto r1 = url("https://relay-one.example/"), r2 = url("https://relay-two.example/");
  const CustomAddr custom{7, {1, 2}}, custom_dst{7, {3}};
  Batch b;
  b.add({Addr::relay(r1, a), std::nullopt}, 1200, 1200, first_initial());
  // Too short for a first Initial, yet accepted, because the slot before it has already given this
  // sender an address.
  b.add({Addr::relay(r1, a), std::nullopt}, 50, 50);
  b.add({Addr::relay(r2, a), std::nullopt}, 1200, 1200, first_initial());
  b.add({Addr::relay(r1, other), std::nullopt}, 1200, 1200, first_initial());
  // The only entry with a destination, which must be translated just like the source.
  b.add({Addr(custom), custom_dst}, 20, 20);
  b.add({Addr::from(sa("[::1]:9")), std::nullopt}, 30, 30);
  b.process(*f.sock);

  const auto& maps = f.sock->mapped_addrs;
  // Reading the map after processing must return the address already handed out for this pair, not
  // a new one.
  EXPECT_EQ(b.metas[0].source, maps.relay_addrs.get({r1, a}).socket_addr());
  EXPECT_EQ(b.metas[1].source, b.metas[0].source);  // the same sender keeps its address
  // The key is the pair of relay and endpoint id, so the same endpoint seen through two relays has
  // two addresses.
  EXPECT_NE(b.metas[2].source, b.metas[0].source);  // another relay: another address
  EXPECT_NE(b.metas[3].source, b.metas[0].source);
  EXPECT_EQ(b.metas[0].source.port(), kMappedAddrPort);
  // The way back: from the mapped IP alone the map recovers relay and id.
  EXPECT_EQ(maps.relay_addrs.lookup(*RelayMappedAddr::from_ip(b.metas[2].source.ip())),
            (std::pair<RelayUrl, EndpointId>{r2, a}));
  EXPECT_EQ(b.metas[4].source, maps.custom_addrs.get(custom).socket_addr());
  EXPECT_EQ(b.metas[4].dst_ip, maps.custom_addrs.get(custom_dst).ip());
  EXPECT_EQ(b.metas[5].source, sa("[::1]:9"));  // IP sources stay as they are

  // Three first Initials and the short datagram: 3 * 1200 + 50 = 3650.
  EXPECT_EQ(f.m().recv_data_relay.get(), 3650u);
  EXPECT_EQ(f.m().recv_data_custom.get(), 20u);
  EXPECT_EQ(f.m().recv_data_ipv6.get(), 30u);
  EXPECT_EQ(f.m().recv_datagrams.get(), 6u);
}

TEST(ProcessDatagrams, StrangersBehindARelayGetAddressesOnlyForFirstInitialsAndStayBounded) {
  SocketFixture f;
  const auto r = url("https://relay-one.example/");
  const auto& relays = f.sock->mapped_addrs.relay_addrs;
  {
    Batch b;
    // No bytes are given, so each stranger sends 1200 zeros. The size would do for an Initial, but
    // the header does not.
    for (int i = 0; i < 32; ++i) b.add({Addr::relay(r, SecretKey::generate().public_key()), std::nullopt}, 1200, 1200);
    b.process(*f.sock);
    for (const auto& m : b.metas) EXPECT_EQ(m.len, 0u) << "garbage from a stranger reaches QUIC";
    // Rejected senders must leave no entry behind, or garbage alone could fill the map.
    EXPECT_EQ(relays.size(), 0u);
  }
  // Enough rounds of 32 new senders to exceed the limit about threefold; a limit of 256, for
  // instance, would mean 24 rounds and 768 senders.
  for (std::size_t round = 0; round < 3 * RelayAddrMap::kDefaultSourcesPerRelay / 32; ++round) {
    Batch b;
    for (int i = 0; i < 32; ++i)
      b.add({Addr::relay(r, SecretKey::generate().public_key()), std::nullopt}, 1200, 1200, first_initial());
    b.process(*f.sock);
    // The last sender of every round is still admitted, so a full map has to make room instead of
    // turning newcomers away.
    ASSERT_EQ(b.metas[31].len, 1200u);
  }
  EXPECT_LE(relays.size(), RelayAddrMap::kDefaultSourcesPerRelay);
}

TEST(ProcessDatagramsDeathTest, ListsOfDifferentLengthsAbort) {
  SocketFixture f;
  Batch b;
  b.add({Addr::from(sa("127.0.0.1:9")), std::nullopt}, 10, 10);
  // process() would rebuild the views, so this one is added by hand and the function is called
  // directly with one buffer.
  b.bufs.emplace_back(b.storage[0]);
  std::vector<RecvMeta> two_metas = {b.metas[0], b.metas[0]};
  std::vector<RecvInfo> no_infos;
  // EXPECT_DEATH runs the call in a child process, so the abort leaves this process and its
  // fixture usable for the second check.
  EXPECT_DEATH(f.sock->process_datagrams(b.bufs, two_metas, b.infos), "non matching bufs & metas");
  EXPECT_DEATH(f.sock->process_datagrams(b.bufs, b.metas, no_infos), "non matching bufs & recv_infos");
}

TEST(Socket, RelayViewsAndLocalAddressPairs) {
  SocketFixture f({sa("0.0.0.0:0"), sa("[::1]:0")});
  EXPECT_FALSE(f.sock->my_relay());
  // Taken before the addresses change, to show that an existing watcher follows the update.
  auto relays = f.sock->home_relay();
  const auto self = SecretKey::generate().public_key();
  // The relay entry sits between the two IP entries on purpose: pairing has to skip it, so that
  // the second bind address meets port 4200.
  f.locals.set({Addr::from(sa("0.0.0.0:4100")), Addr::relay(url("https://r.example/"), self),
                Addr::from(sa("[::1]:4200"))});
  EXPECT_EQ(f.sock->my_relay(), url("https://r.example/"));
  EXPECT_EQ(relays.get(), std::vector<RelayUrl>{url("https://r.example/")});
  EXPECT_EQ(f.sock->ip_local_addrs(), (std::vector<std::pair<SocketAddr, SocketAddr>>{
                                          {sa("0.0.0.0:0"), sa("0.0.0.0:4100")}, {sa("[::1]:0"), sa("[::1]:4200")}}));
  // The relay's address and its status come from different watches, and only the first was set.
  EXPECT_FALSE(f.sock->home_relay_status().get());
}

// Publishing needs a direct address, a relay or user data. With none of them the lookup services
// must see nothing at all, not an empty record.
TEST(Socket, PublishesOnlyWhenThereIsSomethingToPublish) {
  SocketFixture f;
  f.sock->publish_my_addr();
  EXPECT_FALSE(f.sock->address_lookup->last_data());

  f.sock->set_address_lookup_user_data("hello");
  f.sock->publish_my_addr();
  auto data = f.sock->address_lookup->last_data();
  ASSERT_TRUE(data);
  // User data alone is enough to publish, even with no address.
  EXPECT_TRUE(data->addrs.empty());
  EXPECT_EQ(data->user_data, "hello");

  f.sock->direct_addrs.update({{sa("127.0.0.1:5"), DirectAddrType::Local}});
  f.sock->publish_my_addr();
  // publish_my_addr reads the current state on each call, so the new address shows up in the next
  // record.
  EXPECT_EQ(f.sock->address_lookup->last_data()->addrs, (std::set<TransportAddr>{TransportAddr(sa("127.0.0.1:5"))}));
}

// The error carries the undelivered message itself, so the caller keeps it although it was moved
// into the call. The debug text proves that the content survived.
TEST(Socket, TrySendToAnUnknownRemoteHandsTheMessageBack) {
  SocketFixture f;
  RemoteStateMessage msg{RemoteStateMessage::NetworkChange{true}};
  auto r = f.sock->try_send_remote_state_msg(SecretKey::generate().public_key(), std::move(msg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "NetworkChange { is_major: true }");
}

TEST(Hint, WhichPathsSurviveANetworkChange) {
  // The addresses the host still has after the change. A path whose local address is among them
  // can go on.
  Hint hint{{IpAddr::parse("192.0.2.2").value(), IpAddr::parse("::1").value()}};
  const auto relay = RelayMappedAddr::generate().socket_addr();
  const auto custom = CustomMappedAddr::generate().socket_addr();
  const auto mixed = EndpointIdMappedAddr::generate().socket_addr();
  struct Case {
    SocketAddr remote;
    std::optional<IpAddr> local;
    bool recoverable;
  };
  const Case cases[] = {
      {relay, std::nullopt, true},
      {custom, std::nullopt, false},
      {mixed, std::nullopt, false},
      {sa("198.51.100.1:1"), std::nullopt, true},
      {sa("198.51.100.1:1"), IpAddr::parse("192.0.2.2"), true},
      {sa("198.51.100.1:1"), IpAddr::parse("192.0.2.3"), false},
      {sa("[::1]:1"), IpAddr::parse("::1"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(hint.is_path_recoverable(c.remote, c.local), c.recoverable) << c.remote.to_string();
  EXPECT_EQ(hint.debug(), "Hint { local_addrs: [192.0.2.2, ::1] }");
}

TEST(StaticConfig, EachConfigurationGetsItsOwnProtocols) {
  auto key = SecretKey::generate();
  auto tls = tls::TlsConfig::create(key, 4, tls::CryptoProvider::default_provider());
  StaticConfig sc{tls,
                  tls->make_server_config().value(),
                  tls->make_client_config().value(),
                  std::make_shared<const tls::TlsTokenKey>(tls::TlsTokenKey::generate(tls::TokenAead::Aes256Gcm)),
                  std::make_shared<tls::SessionStore>(8),
                  std::make_shared<const quic::QuicTransportConfig>(quic::QuicTransportConfig::endpoint_default())};
  // Set to something none of the calls ask for, so that the results show replacement instead of
  // appending, and the last check shows that the stored configuration was not modified.
  sc.server_crypto.alpn_protocols = {"own"};
  auto a = sc.create_client_config({"a/1"}, sc.transport_config);
  auto b = sc.create_client_config({"b/1", "b/2"}, nullptr);
  EXPECT_EQ(a.tls.alpn_protocols, std::vector<std::string>{"a/1"});
  EXPECT_EQ(b.tls.alpn_protocols, (std::vector<std::string>{"b/1", "b/2"}));
  // The client configuration takes its sessions from token_store, which here is a different store
  // from the one inside tls.
  EXPECT_EQ(a.tls.sessions, sc.token_store);
  EXPECT_EQ(a.transport, sc.transport_config);
  EXPECT_EQ(sc.create_server_config({"s/1"}).alpn_protocols, std::vector<std::string>{"s/1"});
  EXPECT_EQ(sc.server_crypto.alpn_protocols, std::vector<std::string>{"own"});
}

TEST(Socket, ErrorsAndMessagesHaveTheirTexts) {
  EXPECT_EQ(support::Error(BindError::Sockets).message(), "Failed to bind sockets");
  EXPECT_EQ(support::Error(BindError::CreateNetmonMonitor).message(), "Failed to create netmon monitor");
  EXPECT_EQ(remote_state_actor_stopped().message(), "endpoint state actor stopped");
  EXPECT_EQ(ActorMessage{ActorMessage::RelayMapChange{}}.debug(), "RelayMapChange");
  // Both tokens start uncancelled and the closed flag unset, which the text shows as live, live
  // and false.
  ShutdownState s;
  EXPECT_EQ(s.debug(), "ShutdownState { at_close_start: live, at_endpoint_closed: live, closed: false }");
}

}  // namespace
}  // namespace varrow::socket
