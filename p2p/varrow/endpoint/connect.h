// Dialing: an endpoint address and one ALPN become an authenticated
// Connection. `connect_with_opts` checks the request, asks the hooks, makes
// sure the socket can reach the remote (the remote's state actor learns the
// given addresses and answers once it knows one) and hands QUIC the remote's
// endpoint id mapped address with the remote's TLS server name; QUIC never
// sees a real address. The returned Connecting completes the handshake when
// waited for. `connect` does both with default options.
//
// Thread-safety: may be awaited from any executor; the work runs on the
// endpoint's strand. A Connecting is used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/endpoint/connection.h"
#include "varrow/quic/config.h"

namespace varrow::endpoint {

class ConnectionHost;

struct ConnectOptions {
  // Used instead of the endpoint's own transport configuration when set.
  std::shared_ptr<const quic::QuicTransportConfig> transport_config;
  // Offered after the dial's own ALPN, in this order.
  std::vector<std::string> additional_alpns;
};

// A connection during its handshake. Dropping it before the handshake ends
// abandons the dial: the QUIC connection in progress is closed.
class Connecting {
 public:
  Connecting(quic::Connection quic_connecting, std::shared_ptr<ConnectionHost> endpoint);
  Connecting(Connecting&&) noexcept = default;
  Connecting& operator=(Connecting&&) noexcept = default;
  ~Connecting();

  // The Connection, or ConnectingError: ConnectionError (the handshake
  // failed: wrong key, no common ALPN, nobody answering until the idle
  // time-out), HandshakeFailure, InternalConsistencyError, LocallyRejected.
  boost::asio::awaitable<support::Result<Connection>> wait() &&;

 private:
  std::optional<quic::Connection> quic_connecting_;
  std::shared_ptr<ConnectionHost> endpoint_;
};

// Errors (ConnectWithOptsError): EndpointClosed, LocallyRejected,
// SelfConnect, InvalidAlpn, NoAddress (caused by the lookup failure),
// InternalConsistencyError (the socket actor or the remote's state actor is
// gone), Quic (QUIC refused to start the connection).
boost::asio::awaitable<support::Result<Connecting>> connect_with_opts(
    std::shared_ptr<ConnectionHost> endpoint, EndpointAddr addr, std::string alpn,
    ConnectOptions options);

// Errors: ConnectError::Connect (over a ConnectWithOptsError) or
// ConnectError::Connecting (over a ConnectingError); both print as their
// source does.
boost::asio::awaitable<support::Result<Connection>> connect(
    std::shared_ptr<ConnectionHost> endpoint, EndpointAddr addr, std::string alpn);

}  // namespace varrow::endpoint
