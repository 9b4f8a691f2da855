// The peer socket: everything below the endpoint's public face.
//
// `Socket` is the state shared by the socket actor, the remote map, the
// remote state actors and the transports' QUIC socket: the actor inbox
// table, the shutdown tokens, the direct addresses, the mapped-address
// maps, the local-address and home-relay watchers, the relay map, the
// address lookup services, the configured addresses and the metrics.
// `EndpointInner` owns the socket, the socket actor task, the QUIC
// endpoint over the transport set and the QUIC task runtime; it is made by
// `EndpointInner::bind` and ends with `close` (graceful) or with its last
// reference (abort). `StaticConfig` is the TLS and QUIC material every
// connection reuses.
//
// Relays are dialled by the relay transport (one per relay configuration);
// its home relay comes from network reports (`NetworkChangeSender::
// on_network_change`), so it is none until a report names one.
//
// Thread-safety: the Socket's parts are atomic, locked or watchable, so any
// thread may read it; `process_datagrams` runs on the transports' receive
// path. EndpointInner's operations run their work on the endpoint's strand
// (`strand()`): await `bind`, `close`, `register_connection`,
// `resolve_remote` and the actor messages from that strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/async/task_handle.h"
#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/address_lookup/services.h"
#include "varrow/dns/resolver.h"
#include "varrow/socket/hooks.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/key.h"
#include "varrow/quic/config.h"
#include "varrow/quic/endpoint.h"
#include "varrow/runtime/runtime.h"
#include "varrow/socket/direct_addrs.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/path_connection.h"
#include "varrow/socket/path_selection.h"
#include "varrow/socket/remote_map/mapped_addrs.h"
#include "varrow/socket/remote_map/path_state.h"
#include "varrow/socket/remote_map/path_watcher.h"
#include "varrow/socket/remote_map/remote_map.h"
#include "varrow/socket/remote_map/remote_state_actor.h"
#include "varrow/socket/transports/relay_records.h"
#include "varrow/socket/transports/transports.h"
#include "varrow/tls/keys.h"
#include "varrow/tls/tls_config.h"

namespace varrow::socket {

// The error of binding the socket.
enum class BindError {
  Sockets = 1,             // "Failed to bind sockets"
  CreateQuicEndpoint,      // "Failed to create internal QUIC endpoint"
  CreateNetmonMonitor,     // "Failed to create netmon monitor"
  InvalidTransportConfig,  // "Invalid transport configuration"
  InvalidCaRootConfig,     // "Invalid CA root configuration"
  AddressLookup,           // "Failed to create an address lookup service"
  InvalidCryptoProvider,   // "The configured TLS crypto provider is missing or incompatible"
  TlsConfigError,          // "Error constructing TLS configuration"
};
const std::error_category& bind_error_category();
inline std::error_code make_error_code(BindError e) { return {static_cast<int>(e), bind_error_category()}; }

// The socket actor or a remote's state actor is gone, or never answered.
enum class RemoteStateActorStoppedError {
  Stopped = 1,  // "endpoint state actor stopped"
};
const std::error_category& remote_state_actor_stopped_category();
inline std::error_code make_error_code(RemoteStateActorStoppedError e) {
  return {static_cast<int>(e), remote_state_actor_stopped_category()};
}
support::Error remote_state_actor_stopped();

// The two roots of the endpoint's cancellation tree and its closed flag.
struct ShutdownState {
  // Cancelled when closing (or aborting) starts: stops the direct
  // address updater.
  support::async::CancellationToken at_close_start;
  // Cancelled once the QUIC endpoint has drained (at once when aborting):
  // stops the transports, the remote map and the socket actor.
  support::async::CancellationToken at_endpoint_closed;
  std::atomic<bool> closed{false};

  // "ShutdownState { at_close_start: .., at_endpoint_closed: .., closed: .. }"
  std::string debug() const;
};

// The messages of the socket actor's inbox (capacity 256; senders wait).
struct ActorMessage {
  struct NetworkChange {};
  struct RelayMapChange {};
  struct ResolveRemote {
    EndpointAddr addr;
    ResolveReplySender reply;
  };
  struct AddConnection {
    EndpointId remote;
    ConnHandle connection;
    support::async::OneshotSender<PathStateReceiver> reply;
  };
  std::variant<NetworkChange, RelayMapChange, ResolveRemote, AddConnection> v;

  // "NetworkChange", "RelayMapChange", "ResolveRemote(..)", "AddConnection(..)"
  std::string debug() const;
};
inline constexpr std::size_t kActorInboxCapacity = 256;

// The TLS and QUIC material shared by every connection of the endpoint.
struct StaticConfig {
  std::shared_ptr<const tls::TlsConfig> tls_config;
  tls::ServerConfig server_crypto;
  tls::ClientConfig client_crypto;
  // Seals and opens handshake tokens.
  std::shared_ptr<const tls::TlsTokenKey> token_key;
  // Tickets and tokens received from servers (the client's resumption store).
  std::shared_ptr<tls::SessionStore> token_store;
  std::shared_ptr<const quic::QuicTransportConfig> transport_config;

  // A copy of `server_crypto` accepting exactly `alpns`; `server_crypto`
  // keeps its own list.
  tls::ServerConfig create_server_config(std::vector<std::string> alpns) const;
  // A copy of `client_crypto` offering `alpns`, with `token_store` as its
  // session store. The transport configuration travels beside it.
  struct ClientConfig {
    tls::ClientConfig tls;
    std::shared_ptr<const quic::QuicTransportConfig> transport;
  };
  ClientConfig create_client_config(std::vector<std::string> alpns,
                                    std::shared_ptr<const quic::QuicTransportConfig> transport) const;
};

// What the endpoint builder hands to bind.
struct SocketOptions {
  explicit SocketOptions(SecretKey key) : secret_key(std::move(key)) {}

  std::vector<transports::TransportConfig> transports;
  // The relay maps of the relay transport configurations (one at most):
  // one relay transport each, and the socket's `relay_map`.
  std::vector<RelayMap> relay_transports;
  // How relay connections verify servers, and the proxy they go through.
  std::shared_ptr<const transports::relay::RelayTlsConfig> relay_tls =
      std::make_shared<transports::relay::RelayTlsConfig>();
  std::optional<std::string> proxy_url;
  // Shared with the network report and the lookup services; the builder
  // makes one when none is given.
  std::shared_ptr<dns::DnsResolver> dns_resolver;
  SecretKey secret_key;
  std::optional<std::string> address_lookup_user_data;
  tls::ServerConfig server_config;
  EndpointMetrics metrics;
  std::shared_ptr<const EndpointHooksList> hooks;
  std::shared_ptr<const PathSelector> path_selector;
  StaticConfig static_config;
  std::set<SocketAddr> configured_addrs;
  bool portmapper_enabled = true;
  bool net_report_https_probes = true;
  bool net_report_captive_portal_check = true;
};

class Socket {
 public:
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The remote state actors' inboxes, by endpoint id.
  RemoteActorView remote_actors;
  ShutdownState shutdown;
  // Shared with the remote map, which watches it.
  DiscoveredDirectAddrs direct_addrs;
  // The latest network report (none before the first, and for requests
  // an empty relay map skipped) and why it was asked for; every recorded
  // request is a change.
  support::async::Watchable<NetReportUpdate> net_report{NetReportUpdate{}};
  std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  MappedAddrs mapped_addrs;
  support::async::Watcher<std::vector<transports::Addr>> local_addrs_watch;
  support::async::Watcher<std::optional<transports::RelayStatus>> home_relay_watch;
  // The IP transports' bind addresses (IPv4 first); a port may be 0.
  std::vector<SocketAddr> ip_bind_addrs;
  RelayMap relay_map;
  std::shared_ptr<address_lookup::AddressLookupServices> address_lookup;
  // The endpoint's DNS resolver, shared with its lookup services; set by
  // bind before any service is made.
  std::shared_ptr<dns::DnsResolver> dns_resolver;
  EndpointMetrics metrics;
  std::shared_ptr<const EndpointHooksList> hooks;
  // How the endpoint's TLS clients (relays, probes, HTTPS lookups) verify
  // servers, and the proxy relay connections go through.
  std::shared_ptr<const transports::relay::RelayTlsConfig> tls_config;
  std::optional<std::string> proxy_url;
  // Tokens lent to the relay transport for relays outside the relay map.
  std::shared_ptr<transports::relay::LentRelayTokens> lent_relay_tokens =
      std::make_shared<transports::relay::LentRelayTokens>();

  // The strand everything of this endpoint runs on.
  const boost::asio::any_io_executor& strand() const { return strand_; }
  bool is_closed() const { return shutdown.closed.load(); }

  std::optional<std::string> address_lookup_user_data() const;
  void set_address_lookup_user_data(std::optional<std::string> data);
  std::set<SocketAddr> configured_addrs() const;

  // Counts a received batch and replaces relay and custom sources (and
  // custom destinations) by their mapped addresses, before QUIC reads it.
  // REQUIRES: three lists of one length (aborts otherwise).
  // A relay source gets an address only when QUIC can take its datagram;
  // other datagrams come back with length 0.
  void process_datagrams(std::span<std::span<std::uint8_t>> bufs, std::span<transports::RecvMeta> metas,
                         std::span<const transports::RecvInfo> infos) const;

  // Whether `remote` has a remote state actor, which holds its connections.
  bool has_state(const EndpointId& remote) const;

  // Hands `msg` to the remote's actor without waiting; it comes back when
  // there is no actor, or its inbox is full or closed.
  std::expected<void, RemoteStateMessage> try_send_remote_state_msg(const EndpointId& remote,
                                                                    RemoteStateMessage msg) const;

  // A new watcher of the home relay status.
  support::async::Watcher<std::optional<transports::RelayStatus>> home_relay_status() const {
    return home_relay_watch;
  }
  // The first relay URL among the local addresses, if any.
  std::optional<RelayUrl> my_relay() const;
  // The relay URLs among the local addresses, in order.
  support::async::Watcher<std::vector<RelayUrl>> home_relay() const;

  // (bind address, current local address) per IP socket, in socket order.
  std::vector<std::pair<SocketAddr, SocketAddr>> ip_local_addrs() const;
  // Publishes the direct addresses, home relay and user data to the
  // address lookup services; nothing when there is nothing to publish.
  void publish_my_addr() const;

  // "Socket { remote_actors: .., shutdown: .., ... }"
  std::string debug() const;

  struct Parts;
  explicit Socket(Parts parts);

 private:
  bool quic_may_take(std::span<const std::uint8_t> buf, const transports::RecvMeta& meta,
                     const transports::RelayAddr& from) const;

  boost::asio::any_io_executor strand_;
  std::optional<transports::HomeRelayWatch> home_relay_source_;
  mutable std::shared_mutex user_data_mutex_;
  std::optional<std::string> address_lookup_user_data_;
  mutable std::shared_mutex configured_mutex_;
  std::set<SocketAddr> configured_addrs_;
};

// What the socket's constructor needs besides the defaults.
struct Socket::Parts {
  boost::asio::any_io_executor strand;
  support::async::CancellationToken at_close_start, at_endpoint_closed;
  DiscoveredDirectAddrs direct_addrs;
  RemoteActorView remote_actors;
  MappedAddrs mapped_addrs;
  support::async::Watcher<std::vector<transports::Addr>> local_addrs_watch;
  support::async::Watcher<std::optional<transports::RelayStatus>> home_relay_watch;
  // What `home_relay_watch` watches, kept for the socket's life so that its
  // watchers stay open.
  std::optional<transports::HomeRelayWatch> home_relay_source;
  // Shared with the relay transport; a fresh flag when none is given.
  std::shared_ptr<std::atomic<bool>> ipv6_reported;
  std::shared_ptr<const transports::relay::RelayTlsConfig> tls_config;
  std::optional<std::string> proxy_url;
  std::shared_ptr<transports::relay::LentRelayTokens> lent_relay_tokens;
  std::vector<SocketAddr> ip_bind_addrs;
  RelayMap relay_map;
  std::shared_ptr<address_lookup::AddressLookupServices> address_lookup;
  std::optional<std::string> address_lookup_user_data;
  std::set<SocketAddr> configured_addrs;
  EndpointMetrics metrics;
  std::shared_ptr<const EndpointHooksList> hooks;
};

class EndpointInner {
 public:
  // Binds the transports and assembles the socket, the remote map, the
  // QUIC endpoint, the network monitor, the first direct addresses and the
  // socket actor, all on `strand`. Errors: BindError (Sockets,
  // CreateQuicEndpoint, CreateNetmonMonitor, InvalidTransportConfig) with
  // the failure as its cause.
  static boost::asio::awaitable<support::Result<std::shared_ptr<EndpointInner>>> bind(
      boost::asio::any_io_executor strand, SocketOptions options);

  EndpointInner(const EndpointInner&) = delete;
  EndpointInner& operator=(const EndpointInner&) = delete;
  // Without a finished close: logs an error and aborts every task.
  ~EndpointInner();

  // Closes every connection, waits for them to drain, stops the socket's
  // tasks (the actor within 100 ms, else aborted; the relay actors, which
  // close their relay connections, within 1 s) and the QUIC runtime's, and
  // marks the socket closed. A second close returns at once.
  boost::asio::awaitable<void> close();

  // Hands a finished connection to the remote's state actor; its path
  // watcher comes back. Errors: RemoteStateActorStoppedError.
  boost::asio::awaitable<support::Result<PathStateReceiver>> register_connection(const EndpointId& remote,
                                                                                 ConnHandle connection);
  // Sends AddConnection / ResolveRemote to the socket actor (waiting for
  // room) and returns the reply's receiver; when the inbox is closed the
  // reply sender is dropped, so the receiver ends with CommonError::Closed.
  boost::asio::awaitable<support::async::OneshotReceiver<PathStateReceiver>> send_add_connection(
      const EndpointId& remote, ConnHandle connection);
  boost::asio::awaitable<support::async::OneshotReceiver<ResolveReply>> send_resolve_remote(const EndpointAddr& addr);
  // The network may have changed / the relay map changed. False when the
  // actor is gone.
  boost::asio::awaitable<bool> send_network_change();
  boost::asio::awaitable<bool> send_relay_map_change();

  const std::shared_ptr<Socket>& socket() const { return socket_; }
  const boost::asio::any_io_executor& strand() const { return socket_->strand(); }
  quic::Endpoint& quic_endpoint() const { return *quic_endpoint_; }
  const std::shared_ptr<quic::Endpoint>& quic_endpoint_ptr() const { return quic_endpoint_; }
  const std::shared_ptr<runtime::Runtime>& runtime() const { return runtime_; }
  const StaticConfig& static_config() const { return static_config_; }
  const EndpointId& id() const { return id_; }
  const SecretKey& secret_key() const { return secret_key_; }
  // The local socket addresses of the bound IP sockets, as they are now.
  std::vector<SocketAddr> bound_sockets() const;
  // True while the socket actor task runs (tests).
  bool actor_running() const;

  struct Parts;
  explicit EndpointInner(Parts parts);

 private:
  std::shared_ptr<Socket> socket_;
  mutable std::mutex actor_task_mutex_;
  std::optional<support::async::TaskHandle<void>> actor_task_;
  support::async::Sender<ActorMessage> actor_sender_;
  // The transport set the QUIC endpoint runs over; close waits for its
  // relay actors.
  std::shared_ptr<transports::Transports> transports_;
  std::shared_ptr<quic::Endpoint> quic_endpoint_;
  std::shared_ptr<runtime::Runtime> runtime_;
  StaticConfig static_config_;
  EndpointId id_;
  SecretKey secret_key_;
};

}  // namespace varrow::socket

template <>
struct std::is_error_code_enum<varrow::socket::BindError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::socket::RemoteStateActorStoppedError> : std::true_type {};
