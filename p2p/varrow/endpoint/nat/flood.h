// What the handshake-flood test and bench-flood share: an endpoint bound
// as the node binds its own (the endpoint's default transport settings, no
// relay) served by an accept loop shaped like the node's, the first Initial
// packets of dials that never answer, a sender that sprays datagrams from
// many source ports, one that sprays them from many forged source
// addresses, and dials that answer the server's Retry and then go silent.
//
// Thread-safety: the endpoint and its connections are used on the thread
// that bound them; `first_initials` on any thread; a Spray belongs to the
// thread that opened it (its sockets are in that thread's namespace).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow/endpoint/connection.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/socket/transports/relay/client.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/quic/connection_core.h"
#include "varrow/tls/tls_config.h"

namespace varrow::endpoint::nat {

inline constexpr const char* kFloodAlpn = "qiv/flood/1";

// An endpoint on `ip`:`port` (0: any port) with no relay, accepting kFloodAlpn,
// with the endpoint's default transport settings or `config`.
boost::asio::awaitable<support::Result<Endpoint>> bind_plain(std::string ip, std::uint16_t port = 0,
                                                            std::optional<quic::QuicTransportConfig> config = {});

// The same on any port with `map`'s relay as its home relay, once connected to it.
boost::asio::awaitable<support::Result<Endpoint>> bind_relayed(std::string ip, RelayMap map,
                                                              socket::transports::relay::CaRootsConfig roots,
                                                              std::optional<quic::QuicTransportConfig> config = {});

// The node's accept loop: every attempt gets a task of its own before its
// handshake, and every connection echoes each bidirectional stream until
// the peer finishes it. Ends when the endpoint closes.
boost::asio::awaitable<void> accept_like_node(Endpoint ep);

// The first Initial packets (1200 bytes or more, each of a dial with ids
// and keys of its own, as a real client's) of `n` dials to `server_id` at
// `server` whose sender will never answer.
std::vector<std::vector<std::uint8_t>> first_initials(std::size_t n, const EndpointId& server_id,
                                                      const SocketAddr& server);

// Unconnected UDP sockets on `ip`, one per source port, sending to `to`
// from each in turn without waiting.
class Spray {
 public:
  static support::Result<Spray> open(const std::string& ip, std::size_t ports, const SocketAddr& to);
  Spray(Spray&& o) noexcept;
  Spray& operator=(Spray&&) = delete;
  ~Spray();
  // False when the kernel took nothing (its buffer full).
  bool send(std::span<const std::uint8_t> datagram);
  std::size_t ports() const { return fds_.size(); }

 private:
  Spray() = default;
  std::vector<int> fds_;
  std::size_t next_ = 0;
  std::vector<std::uint8_t> to_;  // a sockaddr_in
};

// A raw socket that sends UDP datagrams to `to` from `sources` forged IPv4
// addresses counting up from `first` (one source port each), from each in
// turn. The server's answers go wherever its routes send those addresses.
class ForgedSpray {
 public:
  static support::Result<ForgedSpray> open(const std::string& first, std::size_t sources, const SocketAddr& to);
  ForgedSpray(ForgedSpray&& o) noexcept;
  ForgedSpray& operator=(ForgedSpray&&) = delete;
  ~ForgedSpray();
  bool send(std::span<const std::uint8_t> datagram);
  std::size_t sources() const { return sources_; }

 private:
  ForgedSpray() = default;
  int fd_ = -1;
  std::uint32_t first_ = 0;  // host order
  std::size_t sources_ = 0, next_ = 0;
  std::vector<std::uint8_t> to_;  // a sockaddr_in
  std::vector<std::uint8_t> packet_;
};

// Dials from one address that answer the server's Retry, when one comes,
// and then go silent: each holds a handshake at the server, validated when
// it came through a Retry, until the server gives it up. One UDP socket
// carries them all.
class SilentDials {
 public:
  static support::Result<SilentDials> open(const std::string& ip, const EndpointId& server_id,
                                           const SocketAddr& server);
  SilentDials(SilentDials&&) noexcept;
  SilentDials& operator=(SilentDials&&) = delete;
  ~SilentDials();
  // Sends the first Initial of a new dial.
  bool start();
  // Reads what came and answers each Retry with the Initial that carries
  // its token; the number answered.
  std::size_t answer();
  std::uint64_t retries_answered() const { return answered_; }

 private:
  SilentDials() = default;
  int fd_ = -1;
  std::vector<std::uint8_t> to_;  // a sockaddr_in
  quic::NetworkPath path_;
  std::string server_name_;
  tls::ClientConfig client_;
  // Dials waiting for their Retry, oldest first; a bounded number.
  std::deque<std::unique_ptr<quic::ConnectionCore>> waiting_;
  std::uint64_t answered_ = 0;
};

}  // namespace varrow::endpoint::nat
