// What dialing, accepting and the completion of a handshake need of the
// endpoint they run in: its strand, its closed flag and own id, its hooks,
// the resolve and registration requests to the socket actor, the endpoint
// id address map, the QUIC client material and the QUIC endpoint. The
// endpoint's inner state implements it; tests implement it over a bare QUIC
// endpoint.
//
// Thread-safety: `strand` and `is_closed` may be called from any thread;
// everything else only on the strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/async/oneshot.h"
#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/address_lookup/error.h"
#include "varrow/key.h"
#include "varrow/quic/config.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/mapped_addr.h"
#include "varrow/socket/path_connection.h"
#include "varrow/socket/remote_map/path_watcher.h"
#include "varrow/tls/tls_config.h"

namespace varrow::socket {
class EndpointHooksList;
}  // namespace varrow::socket

namespace varrow::endpoint {

// The answer to a resolve request: the remote's state actor knows an
// address, or address lookup failed.
using ResolveReply = std::expected<void, address_lookup::AddressLookupFailed>;

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;

  // The endpoint's one strand: the QUIC endpoint and every actor run on it.
  virtual boost::asio::any_io_executor strand() const = 0;
  virtual bool is_closed() const = 0;
  virtual const EndpointId& own_id() const = 0;
  virtual const socket::EndpointHooksList& hooks() const = 0;

  // Sends ResolveRemote with the whole address to the socket actor (waiting
  // for room in its inbox) and returns the reply's receiver; a closed inbox
  // drops the sender, so the receiver ends with CommonError::Closed.
  virtual boost::asio::awaitable<support::async::OneshotReceiver<ResolveReply>> resolve_remote(
      const EndpointAddr& addr) = 0;
  // Sends AddConnection for `conn` to the socket actor in the same way; the
  // reply is the connection's path state receiver.
  virtual boost::asio::awaitable<support::async::OneshotReceiver<socket::PathStateReceiver>>
  register_connection(const EndpointId& remote, socket::ConnHandle conn) = 0;

  // Where QUIC dials the remote: its endpoint id mapped address (made on
  // first use) in the socket address form QUIC sees.
  virtual SocketAddr quic_dial_addr(const EndpointId& remote) = 0;
  // The transport address behind a socket address QUIC uses; none for an
  // endpoint id mapped address or a mapped address the maps do not hold.
  virtual std::optional<socket::transports::Addr> to_transport_addr(
      const SocketAddr& addr) const = 0;

  // The endpoint's QUIC transport configuration.
  virtual std::shared_ptr<const quic::QuicTransportConfig> transport_config() const = 0;
  // The raw-public-key client configuration offering `alpns` in order.
  virtual support::Result<tls::ClientConfig> create_client_config(
      std::vector<std::string> alpns) const = 0;
  virtual quic::Endpoint& quic_endpoint() = 0;
};

}  // namespace varrow::endpoint
