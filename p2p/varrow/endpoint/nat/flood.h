// What the handshake-flood test and bench-flood share: an endpoint bound
// as the node binds its own (the endpoint's default transport settings, no
// relay) served by an accept loop shaped like the node's, the first Initial
// packets of dials that never answer, and a sender that sprays datagrams
// from many source ports.
//
// Thread-safety: the endpoint and its connections are used on the thread
// that bound them; `first_initials` on any thread; a Spray belongs to the
// thread that opened it (its sockets are in that thread's namespace).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow/endpoint/connection.h"
#include "varrow/endpoint/endpoint.h"

namespace varrow::endpoint::nat {

inline constexpr const char* kFloodAlpn = "qiv/flood/1";

// An endpoint on `ip`:`port` (0: any port) with no relay, accepting kFloodAlpn.
boost::asio::awaitable<support::Result<Endpoint>> bind_plain(std::string ip, std::uint16_t port = 0);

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

}  // namespace varrow::endpoint::nat
