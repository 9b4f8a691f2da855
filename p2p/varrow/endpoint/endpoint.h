// The endpoint handle: what the rest of the system holds of a bound
// endpoint. It reads the endpoint's own address (its id with its direct
// addresses and home relay), its bound IP sockets and its home relay
// status, changes the relay map, reports network changes, dials, accepts
// and closes. `Builder::bind` (builder.h) makes one.
//
// A handle is one shared reference to the socket's `EndpointInner`: copies
// are cheap and refer to the same endpoint. The endpoint ends gracefully
// with `close`; when the last reference goes without a finished close, its
// tasks are aborted and an error is logged.
//
// Thread-safety: every operation may be called, and awaited, from any
// thread and executor; the work runs on the endpoint's strand where it
// must.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/addr/relay_url.h"
#include "varrow/endpoint/relay_map.h"
#include "varrow/key.h"
#include "varrow/socket/direct_addrs.h"
#include "varrow/socket/transports/relay/lent_tokens.h"
#include "varrow/socket/transports/relay_records.h"

namespace varrow::socket {
class EndpointInner;
}

namespace varrow::endpoint {

// The error of an operation that needs an open endpoint. Classified: a
// closed endpoint is NotStarted.
enum class EndpointError {
  Closed = 1,  // "Endpoint is closed"
};
const support::ClassifiedCategory& endpoint_error_category();
inline std::error_code make_error_code(EndpointError e) {
  return {static_cast<int>(e), endpoint_error_category()};
}

// Dialing and accepting (connection.h, connect.h, accept.h).
class Connection;
class Connecting;
struct ConnectOptions;
class Accept;

class Endpoint {
 public:
  // REQUIRES: `inner` is set (aborts otherwise).
  explicit Endpoint(std::shared_ptr<socket::EndpointInner> inner);

  const EndpointId& id() const;
  const SecretKey& secret_key() const;

  // The endpoint id with the current direct addresses and the home relay.
  EndpointAddr addr() const;
  // Tells of each change of the composed address (an equal result is not
  // a change). Each call adds a derived value that lives as long as the
  // endpoint: take one watcher and copy it rather than calling this often.
  support::async::Watcher<EndpointAddr> watch_addr() const;
  // The local socket addresses of the bound IP sockets, as they are now.
  std::vector<SocketAddr> bound_sockets() const;
  // The home relay status; always none while relays are not dialled.
  support::async::Watcher<std::optional<socket::transports::RelayStatus>> home_relay() const;
  // The latest network report (each relay's latency, the public addresses
  // relays observed, the captive portal result, the preferred relay) and
  // why it was made; none before the first, or while the relay map is
  // empty. A new one follows every network change.
  support::async::Watcher<socket::NetReportUpdate> net_report() const;

  // The relay map's change operations. On a closed endpoint they change
  // nothing and return none. A configuration whose access token no relay
  // takes is refused.
  boost::asio::awaitable<support::Result<std::optional<SharedRelayConfig>>> insert_relay(
      RelayUrl url, SharedRelayConfig config) const;
  boost::asio::awaitable<std::optional<SharedRelayConfig>> remove_relay(RelayUrl url) const;
  // The network may have changed; ignored (logged) once closed.
  boost::asio::awaitable<void> network_change() const;
  // Lends `token` for the relay `url` while the loan lives, for a relay that
  // is not in the relay map (a pairing ticket's relay and its pass): dials
  // through it present the token; the relay map stays as it is. A token no
  // relay takes is refused.
  support::Result<socket::transports::relay::LentRelayTokens::Loan> lend_relay_token(RelayUrl url,
                                                                                     std::string token) const;

  // Dials `addr` for protocol `alpn` (connect.cc).
  boost::asio::awaitable<support::Result<Connection>> connect(EndpointAddr addr,
                                                              std::string alpn) const;
  boost::asio::awaitable<support::Result<Connecting>> connect_with_opts(
      EndpointAddr addr, std::string alpn, ConnectOptions options) const;
  // The waiter for the next incoming connection attempt (accept.cc).
  Accept accept() const;

  // Closes every connection, lets them drain, stops the endpoint's tasks
  // and marks it closed. Never fails; a close while another is under way
  // (or after one) returns at once. Bound it with a time limit of your own:
  // an abandoned close leaves the endpoint closing, not closed.
  boost::asio::awaitable<void> close() const;
  bool is_closed() const;

  const std::shared_ptr<socket::EndpointInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<socket::EndpointInner> inner_;
};

}  // namespace varrow::endpoint

template <>
struct std::is_error_code_enum<varrow::endpoint::EndpointError> : std::true_type {};
