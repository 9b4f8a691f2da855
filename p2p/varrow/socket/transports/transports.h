// The transport set: every way the endpoint moves a datagram: the IP
// transports and the relay transports (one per relay configuration, each
// with its relay actor). Custom transports are an extension point this
// system does not use; the set has none.
//
// Thread-safety: the set is used by one receiving task on the endpoint's
// strand; senders and the network-change sender are values for other tasks
// (relay sends only queue); watchers may be read from any task.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/socket/transports/ip.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/socket/transports/relay/relay_transport.h"

namespace varrow::socket::transports {

// One transport configuration of the endpoint builder.
struct TransportConfig {
  ip::Config ip;
  bool is_user_defined = false;
};

// The builder's empty preset: 0.0.0.0/0 port 0 (required) and [::]/0 port 0
// (not required), neither user-defined nor default.
std::vector<TransportConfig> default_transport_configs();

// The sending halves of all transports; copies share the sockets and queues.
class TransportsSender {
 public:
  TransportsSender(ip::IpTransportsSender ip, std::vector<relay::RelaySender> relay)
      : ip_(std::move(ip)), relay_(std::move(relay)) {}
  // Sends on the transport that serves `path`. A path that no transport
  // serves is dropped (logged) and reported as sent. False: pending (every
  // relay queue full, or the IP socket's buffer; for a stateless one, also
  // the relay path's stateless room). Error "channel to actor is closed"
  // once a relay actor has ended.
  support::Result<bool> poll_send(const FourTuple& path, const Transmit& t,
                                  RelayTraffic what = RelayTraffic::Connection);
  std::size_t max_transmit_segments() const;

 private:
  ip::IpTransportsSender ip_;
  std::vector<relay::RelaySender> relay_;
};

class NetworkChangeSender {
 public:
  NetworkChangeSender(std::vector<ip::IpNetworkChangeSender> ip, std::vector<relay::RelayNetworkChangeSender> relay)
      : ip_(std::move(ip)), relay_(std::move(relay)) {}
  // Rebinds every IP socket; a failure is logged ("failed to rebind ") and
  // the next socket still tried. Then every relay actor hears `Rebind`
  // (it checks its connections). The last failure is returned.
  support::Status rebind();
  // A finished network report: its relay part goes to every relay actor,
  // which adopts the preferred relay as its home relay.
  void on_network_change(const relay::NetworkChange& report);
  // After a major link change: every relay actor checks its connections.
  void check_relay_connections();

 private:
  std::vector<ip::IpNetworkChangeSender> ip_;
  std::vector<relay::RelayNetworkChangeSender> relay_;
};

// What the relay transports are made with (one per relay map).
struct RelaySetup {
  relay::Config config;                   // its relay map is replaced by each map's
  support::async::CancellationToken cancel;
};

class Transports {
 public:
  // Binds the IP configurations (all user-defined ones, and the presets of
  // a family unless a user-defined default of that family exists), then
  // makes one relay transport per relay map.
  // REQUIRES: `relay` is given when `relay_maps` is not empty.
  static support::Result<Transports> bind(const std::vector<TransportConfig>& configs,
                                          std::shared_ptr<SocketMetrics> metrics,
                                          std::vector<RelayMap> relay_maps = {},
                                          std::optional<RelaySetup> relay = std::nullopt);

  Transports(Transports&&) noexcept = default;
  Transports& operator=(Transports&&) noexcept = default;

  const ip::IpTransports& ip() const { return ip_; }
  ip::IpTransports& ip() { return ip_; }
  const std::vector<std::unique_ptr<relay::RelayTransport>>& relay() const { return relay_; }

  // The current local addresses: IPv4 sockets, IPv6 sockets, then the home
  // relay of each relay transport that has one (with the own id).
  support::async::Watcher<std::vector<Addr>> local_addrs_watch() const;
  // The home relay status of each relay transport that has one, in order.
  support::async::Watcher<std::vector<RelayStatus>> home_relay_watch() const;
  // The configured bind addresses (a port may be 0), IPv4 first.
  std::vector<SocketAddr> ip_bind_addrs() const;
  NetworkChangeSender create_network_change_sender();

  // One receive pass over every transport, in an order that alternates
  // between the two ends of the list. Some datagrams (their count), none
  // yet (0 when a transport was ready without data, none when all wait),
  // or, after 8 passes in a row in which every transport failed, the
  // network-down error "All transports failed to receive".
  // A relay transport points buffers at its own bytes rather than copying
  // into them (valid until the next pass): hand every pass buffers of
  // your own again.
  // REQUIRES: bufs and metas of one length, at most 32 (aborts otherwise).
  support::Result<std::optional<std::size_t>> poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                        std::span<RecvMeta> metas);
  std::span<const RecvInfo> recv_infos() const { return recv_infos_; }
  // The socket address the QUIC side is told it has: the first IPv6 local
  // address (relay addresses count as the placeholder, which is IPv6), else
  // the first IPv4 one as IPv4-mapped, else the placeholder when a relay
  // transport exists. Error "no valid address available" otherwise.
  support::Result<SocketAddr> local_addr() const;
  TransportsSender create_sender() const;

  // Completes once every relay transport's actor has ended.
  boost::asio::awaitable<void> relay_actors_ended();

  // Calls `on_ready` on `ex` whenever a relay transport may have received
  // something, until `stop` is cancelled. The IP sockets are waited on by
  // their descriptors; the relay queues have no descriptor to wait on.
  // Each wait holds `self` (this set): a cancelled wait resumes later, on
  // `ex`, and must still find its queue there.
  static void spawn_relay_recv_waits(std::shared_ptr<Transports> self, boost::asio::any_io_executor ex,
                                     support::async::CancellationToken stop,
                              std::function<void()> on_ready);

 private:
  Transports(ip::IpTransports ip, std::vector<std::unique_ptr<relay::RelayTransport>> relay)
      : ip_(std::move(ip)), relay_(std::move(relay)) {}
  ip::IpTransports ip_;
  std::vector<std::unique_ptr<relay::RelayTransport>> relay_;
  std::array<RecvInfo, 32> recv_infos_{};
  std::size_t poll_recv_counter_ = 0;
  std::size_t consecutive_total_recv_failures_ = 0;
};

// Stands for relay local addresses wherever a socket address is needed:
// [fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345.
SocketAddr placeholder_local_addr();

}  // namespace varrow::socket::transports
