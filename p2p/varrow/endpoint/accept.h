// Accepting: incoming connection attempts handed out one at a time.
// `Accept` waits for the next attempt (nothing once the QUIC endpoint is
// closed); an `Incoming` tells where the attempt comes from and, waited
// for, finishes the handshake and yields a Connection through the same
// completion step as dialing.
//
// Thread-safety: may be awaited from any executor; the work runs on the
// endpoint's strand. Each Accept and Incoming is used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"
#include "varrow/endpoint/connection.h"
#include "varrow/socket/four_tuple.h"

namespace varrow::endpoint {

class ConnectionHost;

// Where an attempt comes from: a direct IP address, a relay with the
// remote's endpoint id, or a custom address.
struct IncomingAddr {
  socket::transports::Addr addr;
  // "Ip(1.2.3.4:5)", "Relay { url: .., endpoint_id: .. }", "Custom(..)"
  std::string debug() const;
  bool operator==(const IncomingAddr&) const = default;
};

// An attempt whose handshake may still run. Dropping it unwaited refuses
// the attempt (the QUIC connection is closed).
class Incoming {
 public:
  Incoming(quic::Connection quic_incoming, std::shared_ptr<ConnectionHost> endpoint);
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;
  ~Incoming();

  // The attempt's remote address; a mapped address the socket does not
  // know is logged and reported as Ip unchanged. Call on the endpoint's
  // strand or while no other task uses the endpoint.
  IncomingAddr remote_addr() const;
  // The Connection, or ConnectingError (ConnectionError when the handshake
  // failed, HandshakeFailure, InternalConsistencyError, LocallyRejected).
  boost::asio::awaitable<support::Result<Connection>> wait() &&;

 private:
  std::optional<quic::Connection> quic_incoming_;
  std::shared_ptr<ConnectionHost> endpoint_;
};

class Accept {
 public:
  explicit Accept(std::shared_ptr<ConnectionHost> endpoint) : endpoint_(std::move(endpoint)) {}
  // The next attempt, or none once the QUIC endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> wait() &&;

 private:
  std::shared_ptr<ConnectionHost> endpoint_;
};

// The IncomingAddr of a socket address QUIC sees, through `endpoint`'s maps.
IncomingAddr incoming_addr_of(const ConnectionHost& endpoint, const SocketAddr& quic_remote);

}  // namespace varrow::endpoint
