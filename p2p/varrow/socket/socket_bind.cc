// Assembling an endpoint's socket: transports, shared state, remote map,
// QUIC endpoint, network monitor, first direct addresses, socket actor.

#include <sodium.h>

#include "support/log.h"
#include "varrow/net_report/client.h"
#include "varrow/portmapper/client.h"
#include "varrow/socket/network_monitor.h"
#include "varrow/tls/web_pki.h"
#include "varrow/socket/socket.h"
#include "varrow/socket/socket_actor.h"
#include "varrow/socket/transports/quic_socket.h"

namespace varrow::socket {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::socket";

// The BindError becomes the error's own code and the failure below it becomes its cause, so
// callers can test the stage with is() and still read the underlying reason through causes().
support::Error bind_error(BindError e, support::Error cause) {
  return support::Error(std::error_code(e)).caused_by(std::move(cause));
}

// The network report's options: its TLS (the relays' roots), the proxy,
// the two switches, and QUIC address discovery over the endpoint's own QUIC
// endpoint when an IP socket is bound (IPv6 probing when one of them is).
net_report::Options report_options(const SocketOptions& o, const std::shared_ptr<quic::Endpoint>& quic,
                                   bool have_ip, bool have_v6) {
  net_report::Options r;
  r.tls_config = o.relay_tls;
  if (o.proxy_url) {
    // A proxy text that does not parse leaves proxy_url unset here and the report goes on without
    // it.
    if (auto url = RelayUrl::parse(*o.proxy_url)) r.proxy_url = *url;
  }
  r.enable_https = o.net_report_https_probes;
  r.captive_portal_check = o.net_report_captive_portal_check;
  // Without an IP socket quic_config stays unset, so the report keeps only what was filled in
  // above.
  if (!have_ip) return r;
  tls::WebPkiRoots roots;
  // The relays' extra CA is added to the roots because address discovery uses a TLS client
  // configuration of its own instead of relay_tls.
  if (o.relay_tls && o.relay_tls->extra_ca_pem) roots.extra_pem.push_back(*o.relay_tls->extra_ca_pem);
  auto client = tls::make_web_pki_client_config(roots, {std::string(net_report::kQadAlpn)});
  if (!client) {
    // The roots parsed once already (bind refuses ones that do not).
    QIV_WARN(kTarget, "no QUIC address discovery: {}", client.error());
    return r;
  }
  // The report borrows the endpoint's own QUIC endpoint through a shared pointer, which keeps that
  // endpoint alive as long as these options live.
  r.quic_config = net_report::QuicConfig{quic, std::move(*client), true, have_v6};
  return r;
}

}  // namespace

// Everything bind() has assembled and hands over in one move. The actor itself is not in here: its
// task owns it, and only the task handle and the inbox sender come along.
struct EndpointInner::Parts {
  std::shared_ptr<Socket> socket;
  support::async::TaskHandle<void> actor_task;
  support::async::Sender<ActorMessage> actor_sender;
  std::shared_ptr<transports::Transports> transports;
  std::shared_ptr<quic::Endpoint> quic_endpoint;
  std::shared_ptr<runtime::Runtime> runtime;
  StaticConfig static_config;
  SecretKey secret_key;
};

// id_ is computed from p.secret_key, so it has to be initialised before secret_key_ moves the key
// away. The members' declaration order in the class decides this, not the order written here.
EndpointInner::EndpointInner(Parts p)
    : socket_(std::move(p.socket)),
      actor_task_(std::move(p.actor_task)),
      actor_sender_(std::move(p.actor_sender)),
      transports_(std::move(p.transports)),
      quic_endpoint_(std::move(p.quic_endpoint)),
      runtime_(std::move(p.runtime)),
      static_config_(std::move(p.static_config)),
      id_(p.secret_key.public_key()),
      secret_key_(std::move(p.secret_key)) {}

// Builds the parts in dependency order: transports first, then the remote map, the shared Socket
// that refers to both, the QUIC endpoint on top of them, and finally the actor that takes over the
// rest. Each step that can fail returns a BindError before the actor task is spawned, so a failed
// bind leaves no actor running.
asio::awaitable<support::Result<std::shared_ptr<EndpointInner>>> EndpointInner::bind(asio::any_io_executor strand,
                                                                                    SocketOptions options) {
  const EndpointId id = options.secret_key.public_key();
  auto address_lookup = std::make_shared<address_lookup::AddressLookupServices>(options.metrics.address_lookup);

  // Checked before any socket is opened. The number of relay transports counts, not their
  // contents: two empty relay maps are refused as well.
  if (options.relay_transports.size() > 1) co_return support::fail(BindError::InvalidTransportConfig);
  RelayMap relay_map = options.relay_transports.empty() ? RelayMap() : options.relay_transports.front();
  // This handle goes both to the relay transport's configuration and to the Socket, as
  // home_relay_source.
  transports::HomeRelayWatch home_relay;
  // One flag shared by the relay transport and the Socket; it is atomic so that either side can
  // touch it without a lock.
  auto ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  transports::relay::Config relay_config{.home_relay = home_relay,
                                         .secret_key = options.secret_key,
                                         .ipv6_reported = ipv6_reported,
                                         .tls = options.relay_tls,
                                         .proxy_url = options.proxy_url,
                                         .metrics = options.metrics.socket,
                                         .relay_map = relay_map,
                                         .dns_resolver = options.dns_resolver};
  // Has to be taken now: relay_config is moved into the transports a few lines down, and the
  // Socket needs the same tokens.
  auto lent_relay_tokens = relay_config.lent_tokens;

  // Shutdown has two stages. The actor receives a child of at_close_start, while the relay
  // transport, the remote map, the network monitor and the actor's task hang below
  // at_endpoint_closed.
  support::async::CancellationToken at_close_start, at_endpoint_closed;
  const auto endpoint_closed = at_endpoint_closed.child();

  auto bound = transports::Transports::bind(
      options.transports, options.metrics.socket, options.relay_transports,
      transports::RelaySetup{std::move(relay_config), endpoint_closed.child()});
  if (!bound) co_return support::fail(bind_error(BindError::Sockets, std::move(bound.error())));
  auto transports = std::make_shared<transports::Transports>(std::move(*bound));
  // One relay transport at most: its home relay status is the socket's.
  // Without one the status stays none (and its watchers open).
  auto home_relay_watch =
      transports->relay().empty()
          ? home_relay.watch()
          : transports->home_relay_watch().map(
                [](const std::vector<transports::RelayStatus>& all) -> std::optional<transports::RelayStatus> {
                  // An empty list maps to none instead of reading front(), which would be
                  // undefined on an empty vector.
                  if (all.empty()) return std::nullopt;
                  return all.front();
                });

  // The port mapper maps the first IPv4 socket's port.
  auto port_mapper = options.portmapper_enabled ? portmapper::Client::create(strand, portmapper::Config{}).first
                                                : portmapper::Client();
  for (const auto& a : transports->local_addrs_watch().get()) {
    if (!a.is_ip() || !a.ip().is_v4()) continue;
    if (a.ip().port() == 0) {
      QIV_DEBUG(kTarget, "Skipping port mapping with zero local port");
    } else if (port_mapper.is_active()) {
      port_mapper.update_local_port(a.ip().port());
    }
    break;
  }

  // The sender ends up in EndpointInner and the inbox in Actor::run. The capacity is bounded, so a
  // sender may have to wait for room.
  auto [actor_sender, actor_inbox] = support::async::channel<ActorMessage>(kActorInboxCapacity);

  // The remote map below takes a watcher of this set, and the Socket is given the set itself.
  DiscoveredDirectAddrs direct_addrs;
  // The map is owned uniquely and later moves into the actor. The Socket gets only its
  // remote_actors() and mapped_addrs(), which therefore must be read before that move.
  auto remote_map = std::make_unique<RemoteMap>(strand, options.metrics.socket, direct_addrs.watch_sockets(),
                                                address_lookup, endpoint_closed.child(), options.path_selector);

  // Has to exist before the QUIC endpoint, because make_quic_socket is built over both the
  // transports and this Socket.
  auto sock = std::make_shared<Socket>(Socket::Parts{
      .strand = strand,
      .at_close_start = at_close_start,
      .at_endpoint_closed = at_endpoint_closed,
      .direct_addrs = direct_addrs,
      .remote_actors = remote_map->remote_actors(),
      .mapped_addrs = remote_map->mapped_addrs(),
      .local_addrs_watch = transports->local_addrs_watch(),
      .home_relay_watch = home_relay_watch,
      .home_relay_source = home_relay,
      .ipv6_reported = ipv6_reported,
      .tls_config = options.relay_tls,
      .proxy_url = options.proxy_url,
      .lent_relay_tokens = lent_relay_tokens,
      .ip_bind_addrs = transports->ip_bind_addrs(),
      .relay_map = relay_map,
      .address_lookup = address_lookup,
      .address_lookup_user_data = options.address_lookup_user_data,
      .configured_addrs = options.configured_addrs,
      .metrics = options.metrics,
      .hooks = options.hooks,
  });

  // The key is drawn from libsodium's random generator on each bind, so two endpoints do not share
  // one.
  auto hmac_key = tls::Blake3HmacKey::create([](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); });
  auto actor_local_addrs = transports->local_addrs_watch();
  auto network_change_sender = transports->create_network_change_sender();
  auto runtime = std::make_shared<runtime::Runtime>(id, strand);

  // A configured transport configuration is copied; without one the endpoint defaults apply.
  const auto transport_config = options.static_config.transport_config
                                    ? *options.static_config.transport_config
                                    : quic::QuicTransportConfig::endpoint_default();
  auto quic_endpoint = quic::Endpoint::over(strand, transports::make_quic_socket(strand, transports, sock),
                                            transport_config, options.server_config, hmac_key, runtime,
                                            options.static_config.token_key);
  if (!quic_endpoint) co_return support::fail(bind_error(BindError::CreateQuicEndpoint, std::move(quic_endpoint.error())));

  // The monitor's token is a child of the actor's own, which places the monitor below the actor in
  // the shutdown tree.
  const auto actor_cancel = endpoint_closed.child();
  auto monitor = netmon::Monitor::create(strand, actor_cancel.child());
  if (!monitor) co_return support::fail(bind_error(BindError::CreateNetmonMonitor, std::move(monitor.error())));

  // Judged by the addresses the transports report after binding, not by the requested
  // configuration, which may list sockets that are not required.
  bool have_ip = false, have_v6 = false;
  for (const auto& a : transports->local_addrs_watch().get()) {
    if (!a.is_ip()) continue;
    have_ip = true;
    have_v6 = have_v6 || a.ip().is_v6();
  }
  auto report_client =
      std::make_shared<net_report::Client>(strand, options.dns_resolver, relay_map,
                                           report_options(options, *quic_endpoint, have_ip, have_v6),
                                           options.metrics.net_report);

  // The actor receives both ends of this channel; nothing stays behind in bind().
  auto [done_sender, done_receiver] = support::async::channel<Unit>(8);
  // The initialisers go by position, so their order has to follow the struct. sock and the QUIC
  // endpoint are copied because they are used again below; remote_map, the monitor, the report
  // client and the port mapper are given away here and must not be used afterwards.
  ActorParts ap{*quic_endpoint,
                sock,
                std::move(remote_map),
                std::move(*monitor),
                std::move(network_change_sender),
                std::move(done_receiver),
                std::move(done_sender),
                at_close_start.child(),
                std::move(report_client),
                std::move(port_mapper)};
  // The QUIC endpoint asks the hint about each of its paths.
  ap.quic_network_change = [weak = std::weak_ptr<quic::Endpoint>(*quic_endpoint)](const Hint& hint) {
    // The callback holds only a weak reference, so the actor does not keep the QUIC endpoint alive
    // through it. Once the endpoint is gone a network change has nothing to tell it.
    auto ep = weak.lock();
    if (!ep) return;
    // The inner lambda borrows hint by reference, so it is valid only for as long as this callback
    // runs.
    ep->network_change([&hint](const quic::NetworkPath& path) {
      std::optional<IpAddr> local;
      // The path's raw local address goes through UdpAddr to become an ordinary IpAddr; port 0 is
      // a filler, as only the IP is kept. A path without a known local address passes nullopt.
      if (path.local) local = quic::UdpAddr::v6(*path.local, 0).to_socket_addr().ip();
      return hint.is_path_recoverable(path.remote.to_socket_addr(), local);
    });
  };
  auto actor = std::make_unique<Actor>(std::move(ap));
  // This and the next call run before the task is spawned, while bind() still owns the actor. The
  // first direct addresses are therefore requested before the caller gets its endpoint.
  actor->new_re_stun_timer(false);
  actor->update_direct_addresses();

  // The actor moves into its own coroutine, so from here on it lives and dies with the task.
  auto task = support::async::spawn_task(
      strand, Actor::run(std::move(actor), std::move(actor_inbox), std::move(actor_local_addrs), actor_cancel));

  // static_config and secret_key are moved only now, because the steps above still read them from
  // options.
  Parts parts{std::move(sock),          std::move(task),
              std::move(actor_sender),  transports, std::move(*quic_endpoint),
              std::move(runtime),       std::move(options.static_config),
              std::move(options.secret_key)};
  co_return std::make_shared<EndpointInner>(std::move(parts));
}

// Returns the receiving end instead of awaiting the answer, so the caller decides when to wait.
// The send itself may suspend while the inbox is full.
asio::awaitable<support::async::OneshotReceiver<PathStateReceiver>> EndpointInner::send_add_connection(
    const EndpointId& remote, ConnHandle connection) {
  auto [tx, rx] = support::async::oneshot<PathStateReceiver>();
  // A closed inbox drops the message and with it the reply sender.
  // The message is a named value: g++ 12 destroys nested aggregate
  // temporaries of a co_await expression twice.
  ActorMessage msg{ActorMessage::AddConnection{remote, std::move(connection), std::move(tx)}};
  (void)co_await actor_sender_.send(std::move(msg));
  co_return std::move(rx);
}

asio::awaitable<support::async::OneshotReceiver<ResolveReply>> EndpointInner::send_resolve_remote(
    const EndpointAddr& addr) {
  auto [tx, rx] = support::async::oneshot<ResolveReply>();
  ActorMessage msg{ActorMessage::ResolveRemote{addr, std::move(tx)}};
  (void)co_await actor_sender_.send(std::move(msg));
  co_return std::move(rx);
}

// Sends the connection to the actor and waits for its reply. If the reply sender was destroyed
// unanswered, be it in a closed inbox or later, recv() yields nothing and the caller gets the
// "stopped" error.
asio::awaitable<support::Result<PathStateReceiver>> EndpointInner::register_connection(const EndpointId& remote,
                                                                                       ConnHandle connection) {
  auto rx = co_await send_add_connection(remote, std::move(connection));
  auto reply = co_await rx.recv();
  if (!reply) co_return support::fail(remote_state_actor_stopped());
  co_return std::move(*reply);
}

// True means that the message entered the inbox, not that the actor has handled it; false means
// the inbox no longer takes messages.
asio::awaitable<bool> EndpointInner::send_network_change() {
  ActorMessage msg{ActorMessage::NetworkChange{}};
  co_return (co_await actor_sender_.send(std::move(msg))).has_value();
}

asio::awaitable<bool> EndpointInner::send_relay_map_change() {
  ActorMessage msg{ActorMessage::RelayMapChange{}};
  co_return (co_await actor_sender_.send(std::move(msg))).has_value();
}

// Reads the current value of the watch, so the ports are those actually in use. Relay and custom
// addresses are left out.
std::vector<SocketAddr> EndpointInner::bound_sockets() const {
  std::vector<SocketAddr> out;
  for (const auto& a : socket_->local_addrs_watch.get()) {
    if (a.is_ip()) out.push_back(a.ip());
  }
  return out;
}

// The mutex guards the handle itself against being changed during the check. An empty handle
// counts as not running.
bool EndpointInner::actor_running() const {
  std::lock_guard lock(actor_task_mutex_);
  return actor_task_ && !actor_task_->is_finished();
}

}  // namespace varrow::socket
