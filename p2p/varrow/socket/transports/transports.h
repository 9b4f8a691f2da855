// The transport set: every way the endpoint moves a datagram. This holds
// the IP transports; relay transports join it with the relay client (their
// configurations, senders and network-change handles take their place
// beside the IP ones here), and custom transports are an extension point
// this system does not use.
//
// Thread-safety: the set is used by one receiving task; senders and the
// network-change sender are values for other tasks; watchers may be read
// from any task.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/socket/transports/ip.h"

namespace varrow::socket::transports {

// One transport configuration of the endpoint builder.
struct TransportConfig {
  ip::Config ip;
  bool is_user_defined = false;
};

// The builder's empty preset: 0.0.0.0/0 port 0 (required) and [::]/0 port 0
// (not required), neither user-defined nor default.
std::vector<TransportConfig> default_transport_configs();

// The sending halves of all transports; copies share the sockets.
class TransportsSender {
 public:
  explicit TransportsSender(ip::IpTransportsSender ip) : ip_(std::move(ip)) {}
  // Sends on the transport that serves `path`. A path that no transport
  // serves is dropped (logged) and reported as sent. False: pending.
  support::Result<bool> poll_send(const FourTuple& path, const Transmit& t);
  std::size_t max_transmit_segments() const;

 private:
  ip::IpTransportsSender ip_;
};

class NetworkChangeSender {
 public:
  explicit NetworkChangeSender(std::vector<ip::IpNetworkChangeSender> ip) : ip_(std::move(ip)) {}
  // Rebinds every IP socket; a failure is logged ("failed to rebind ") and
  // the next socket still tried. The last failure is returned.
  support::Status rebind();

 private:
  std::vector<ip::IpNetworkChangeSender> ip_;
};

class Transports {
 public:
  // Binds the IP configurations: all user-defined ones, and the presets of
  // a family unless a user-defined default of that family exists.
  static support::Result<Transports> bind(const std::vector<TransportConfig>& configs,
                                          std::shared_ptr<SocketMetrics> metrics);

  const ip::IpTransports& ip() const { return ip_; }
  ip::IpTransports& ip() { return ip_; }
  // The current local addresses, IPv4 sockets first, as transport addresses.
  support::async::Watcher<std::vector<Addr>> local_addrs_watch() const;
  // The configured bind addresses (a port may be 0), IPv4 first.
  std::vector<SocketAddr> ip_bind_addrs() const;
  NetworkChangeSender create_network_change_sender();

  // One receive pass over every transport, in an order that alternates
  // between the two ends of the list. Some datagrams (their count), none
  // yet (0 when a transport was ready without data, none when all wait),
  // or, after 8 passes in a row in which every transport failed, the
  // network-down error "All transports failed to receive".
  // REQUIRES: bufs and metas of one length, at most 32 (aborts otherwise).
  support::Result<std::optional<std::size_t>> poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                        std::span<RecvMeta> metas);
  std::span<const RecvInfo> recv_infos() const { return recv_infos_; }
  // The socket address the QUIC side is told it has: the first IPv6 local
  // address, else the first IPv4 one as IPv4-mapped. Error "no valid
  // address available" when there is none.
  support::Result<SocketAddr> local_addr() const;
  TransportsSender create_sender() const { return TransportsSender(ip_.create_sender()); }

 private:
  explicit Transports(ip::IpTransports ip) : ip_(std::move(ip)) {}
  ip::IpTransports ip_;
  std::array<RecvInfo, 32> recv_infos_{};
  std::size_t poll_recv_counter_ = 0;
  std::size_t consecutive_total_recv_failures_ = 0;
};

}  // namespace varrow::socket::transports
