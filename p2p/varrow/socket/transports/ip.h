// The IP transports: the endpoint's UDP sockets, one per bind
// configuration, in an IPv4 and an IPv6 list. Binding decides which
// failures end the endpoint and picks a default socket per family;
// receiving hands the QUIC side IPv6 sources only (IPv4 as IPv4-mapped)
// and records each datagram's transport source; sending picks the socket
// that serves a destination and an optional source IP.
//
// Thread-safety: transports, senders and network-change senders share their
// sockets, which allow receiving, sending and rebinding at once; the
// metrics are atomic. Each object itself belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/transports/udp_socket.h"

namespace varrow::socket::transports {

// Where one received datagram came from: the transport source and, for
// custom transports only, a custom destination.
struct RecvInfo {
  Addr remote = Addr::from(SocketAddr::v6(Ipv6Bytes{}, 0));
  std::optional<CustomAddr> local;
  bool operator==(const RecvInfo&) const = default;
};

}  // namespace varrow::socket::transports

namespace varrow::socket::transports::ip {

// An IP network: an address and a prefix length (at most 32 or 128).
struct IpNet {
  IpAddr addr;
  std::uint8_t prefix = 0;
  bool contains(const IpAddr& ip) const;
  bool operator==(const IpNet&) const = default;
};

struct Config {
  IpNet ip_net;
  std::uint32_t scope_id = 0;  // IPv6 only
  std::uint16_t port = 0;
  bool is_required = false;
  bool is_default = false;

  bool is_v4() const { return ip_net.addr.is_v4(); }
  SocketAddr bind_addr() const;
  // "V4 { ip_net: .., port: .., is_required: .., is_default: .. }" (V6 adds scope_id)
  std::string debug() const;
  bool operator==(const Config&) const = default;
};

class IpTransport {
 public:
  IpTransport(Config config, std::shared_ptr<UdpSocket> socket, SocketAddr local,
              std::shared_ptr<SocketMetrics> metrics)
      : config_(std::move(config)), socket_(std::move(socket)), local_addr_(local), metrics_(std::move(metrics)) {}

  const Config& config() const { return config_; }
  const std::shared_ptr<UdpSocket>& socket() const { return socket_; }
  const std::shared_ptr<SocketMetrics>& metrics_for_sender() const { return metrics_; }
  support::async::Watcher<SocketAddr> local_addr_watch() const { return local_addr_.watch(); }
  SocketAddr local_addr() const { return local_addr_.get(); }
  // "IpTransport(v4)" or "IpTransport(v6)"
  std::string display() const { return config_.is_v4() ? "IpTransport(v4)" : "IpTransport(v6)"; }

  // Receives into `bufs`; sources come back IPv6 (IPv4-mapped) in `metas`
  // and as transport addresses in `infos`. None when nothing is waiting.
  // REQUIRES: bufs, metas and infos of one length (aborts otherwise).
  support::Result<std::optional<std::size_t>> poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                        std::span<RecvMeta> metas, std::span<RecvInfo> infos);

 private:
  friend class IpNetworkChangeSender;
  Config config_;
  std::shared_ptr<UdpSocket> socket_;
  support::async::Watchable<SocketAddr> local_addr_;
  std::shared_ptr<SocketMetrics> metrics_;
};

class IpSender {
 public:
  IpSender(Config config, std::shared_ptr<UdpSocket> socket, std::shared_ptr<SocketMetrics> metrics)
      : config_(std::move(config)), socket_(std::move(socket)), metrics_(std::move(metrics)) {}
  // Whether this socket may send to `dst`, from `src` when one is asked for.
  bool is_valid_send_addr(const std::optional<IpAddr>& src, const SocketAddr& dst) const;
  // True when sent, false when the socket is full (pending).
  support::Result<bool> poll_send(const SocketAddr& dst, const std::optional<IpAddr>& src, const Transmit& t);
  const Config& config() const { return config_; }
  std::size_t max_transmit_segments() const { return socket_->max_transmit_segments(); }

 private:
  Config config_;
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<SocketMetrics> metrics_;
};

struct IpTransportsSender {
  std::vector<IpSender> v4, v6;
  std::optional<std::size_t> default_v4_index, default_v6_index;
};

class IpNetworkChangeSender {
 public:
  explicit IpNetworkChangeSender(IpTransport& t) : socket_(t.socket_), local_addr_(t.local_addr_) {}
  // Rebinds the socket and publishes its new local address.
  support::Status rebind();

 private:
  std::shared_ptr<UdpSocket> socket_;
  support::async::Watchable<SocketAddr> local_addr_;
};

struct IpTransports {
  std::vector<std::unique_ptr<IpTransport>> v4, v6;
  std::optional<std::size_t> default_v4_index, default_v6_index;

  // Binds the configurations in order. Errors: a required socket's bind
  // error; "can only have a single IPv4 default transport" (or IPv6) when a
  // second default of one family binds.
  static support::Result<IpTransports> bind(const std::vector<Config>& configs,
                                            std::shared_ptr<SocketMetrics> metrics);
  IpTransportsSender create_sender() const;
};

}  // namespace varrow::socket::transports::ip
