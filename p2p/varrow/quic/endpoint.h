// The coroutine driver of the QUIC transport: its datagram socket (the
// transport set, or the IP transports alone), the routing of datagrams to
// connections by destination connection id (never by source address), one
// expiry timer per connection, and awaitable handles for the application.
//
// Threading: an endpoint and all its connections live on one strand, the
// executor given to `bind`; every method of Endpoint and Connection must be
// called (and awaited) on that executor, except the reads marked "any
// thread", which read what the strand published when it last serviced the
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/async/broadcast.h"
#include "support/error.h"
#include "varrow/quic/config.h"
#include "varrow/quic/connection_core.h"
#include "varrow/quic/datagram_socket.h"
#include "varrow/tls/tls_config.h"

namespace varrow::quic {

namespace asio = boost::asio;
using UdpEndpoint = asio::ip::udp::endpoint;

UdpAddr to_udp_addr(const UdpEndpoint& e);
UdpEndpoint to_endpoint(const UdpAddr& a);

class EndpointImpl;
struct ConnState;

// The server's handshakes so far. In progress: connections made for an
// Initial whose handshake has not finished; past the configuration's
// `retry_threshold` of them new sources get a Retry, and a validated
// Initial past a source's share or past `max_handshakes` takes the place
// of an older handshake, which is given up.
struct HandshakeCounts {
  std::size_t in_progress = 0;
  std::size_t peak = 0;           // the most in progress at once
  std::uint64_t started = 0;      // connections made for an Initial, ever
  std::uint64_t retries_sent = 0;
  std::uint64_t given_up = 0;     // handshakes ended to make room for a newcomer
  std::uint64_t over_retry_budget = 0;  // first Initials dropped: Retries a second ran out
};

// A shared handle on one connection; copies refer to the same connection.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}

  Side side() const;
  std::optional<EndpointId> remote_id() const;
  std::string alpn() const;
  bool resumed() const;
  std::uint64_t stable_id() const;
  // Any thread.
  std::optional<CloseInfo> close_reason() const;

  asio::awaitable<support::Result<std::int64_t>> open_bi();
  // As open_bi, without waiting for the peer to allow another stream:
  // StreamError::TooManyStreams while it allows none.
  asio::awaitable<support::Result<std::int64_t>> try_open_bi();
  asio::awaitable<support::Result<std::int64_t>> open_uni();
  asio::awaitable<support::Result<std::int64_t>> accept_bi();
  asio::awaitable<support::Result<std::int64_t>> accept_uni();
  // Writes everything, waiting for buffer room. Errors: StreamError::Stopped
  // (with the peer's code in stopped_code), the connection's close.
  asio::awaitable<support::Status> write_all(std::int64_t id, std::span<const std::uint8_t> data);
  asio::awaitable<support::Status> finish(std::int64_t id);
  // Some bytes, or 0 at the end of the stream. Errors: StreamError::Reset.
  asio::awaitable<support::Result<std::size_t>> read(std::int64_t id, std::span<std::uint8_t> out);
  support::Status reset(std::int64_t id, std::uint64_t code);
  support::Status stop(std::int64_t id, std::uint64_t code);
  std::optional<std::uint64_t> stopped_code(std::int64_t id) const;
  std::optional<std::uint64_t> reset_code(std::int64_t id) const;
  // Application streams still in use (ConnectionCore::open_streams).
  std::size_t open_streams() const;
  // Those the application took (ConnectionCore::taken_streams).
  std::size_t taken_streams() const;
  // Waits until everything written on the stream was acknowledged.
  asio::awaitable<support::Status> flushed(std::int64_t id);

  support::Status send_datagram(std::span<const std::uint8_t> data);
  asio::awaitable<support::Result<std::vector<std::uint8_t>>> recv_datagram();
  std::size_t max_datagram_size() const;

  void close(std::uint64_t code, std::string_view reason);
  asio::awaitable<CloseInfo> closed();
  // Waits until the handshake is done: success once the connection is
  // established, or the error of its close.
  asio::awaitable<support::Status> established();

  // The path layer of this connection (path ids, status, statistics,
  // pings, NAT-traversal candidates and rounds); call `kick` after changing
  // it so that what it queued goes out.
  PathLayer& paths();
  asio::awaitable<PathEvent> next_path_event();
  // The remote announced or withdrew a NAT-traversal candidate.
  asio::awaitable<NatTraversalEvent> next_nat_traversal_event();
  // Streams of their own for other subscribers (the remote state actor):
  // bounded, a receiver that falls behind gets a lag notice.
  support::async::BroadcastReceiver<PathEvent> subscribe_path_events() const;
  support::async::BroadcastReceiver<NatTraversalEvent> subscribe_nat_traversal_events() const;
  // The latest address the peer reports seeing us at (first path first).
  // Any thread.
  std::optional<UdpAddr> observed_addr() const;

  // The path and NAT-traversal operations the socket layer calls; each
  // sends what it queued at once. Errors as PathLayer's.
  support::Result<std::uint32_t> open_path(const NetworkPath& path, PathStatus status);
  support::Status close_path(std::uint32_t id, std::uint64_t code);
  support::Result<PathStatus> set_path_status(std::uint32_t id, PathStatus status);
  support::Status ping_path(std::uint32_t id);
  support::Status set_path_max_idle_timeout(std::uint32_t id, std::optional<std::chrono::milliseconds> t);
  // Any thread: none once the path is closed (statistics) or gone.
  std::optional<PathStats> path_stats(std::uint32_t id) const;
  std::optional<NetworkPath> network_path(std::uint32_t id) const;
  support::Result<std::vector<UdpAddr>> get_local_nat_traversal_addresses() const;
  support::Result<std::vector<UdpAddr>> get_remote_nat_traversal_addresses() const;
  support::Status add_nat_traversal_address(const UdpAddr& a);
  support::Status remove_nat_traversal_address(const UdpAddr& a);
  support::Result<std::vector<UdpAddr>> initiate_nat_traversal_round();
  void kick();  // send what the path layer queued

  explicit operator bool() const { return s_ != nullptr; }
  // A handle that does not keep the connection alive.
  class Weak {
   public:
    Weak() = default;
    std::optional<Connection> upgrade() const {
      if (auto s = w_.lock()) return Connection(std::move(s));
      return std::nullopt;
    }

   private:
    friend class Connection;
    explicit Weak(std::weak_ptr<ConnState> w) : w_(std::move(w)) {}
    std::weak_ptr<ConnState> w_;
  };
  Weak weak() const { return Weak(s_); }
  // Waits until something about the connection changed.
  asio::awaitable<void> wait_change();

 private:
  std::shared_ptr<ConnState> s_;
};

class Endpoint {
 public:
  // Binds one UDP socket per address (the IP transports alone); a server
  // configuration makes it accept connections.
  static support::Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor ex,
                                                         const std::vector<UdpEndpoint>& locals,
                                                         const QuicTransportConfig& config,
                                                         std::optional<tls::ServerConfig> server);
  // The same over any datagram socket (the node's transport set).
  // `hmac_key` signs stateless-reset tokens; a fresh one is drawn when none
  // is given; `token_key` seals the Retry tokens that validate clients'
  // addresses (likewise). Every task of the endpoint (its socket's receive loops, one
  // timer per connection) runs on `rt`: cancelling it ends them. Without
  // one the endpoint makes its own, cancelled when the endpoint goes.
  static support::Result<std::shared_ptr<Endpoint>> over(asio::any_io_executor ex,
                                                         std::unique_ptr<DatagramSocket> socket,
                                                         const QuicTransportConfig& config,
                                                         std::optional<tls::ServerConfig> server,
                                                         std::optional<tls::Blake3HmacKey> hmac_key = std::nullopt,
                                                         std::shared_ptr<runtime::Runtime> rt = nullptr,
                                                         std::shared_ptr<const tls::TlsTokenKey> token_key = nullptr);
  ~Endpoint();

  std::vector<UdpEndpoint> local_addrs() const;
  const std::shared_ptr<runtime::Runtime>& runtime() const;
  // Dials `remote`, expecting the endpoint named by `server_name`; returns
  // once the handshake is confirmed.
  asio::awaitable<support::Result<Connection>> connect(const tls::ClientConfig& tls, const UdpEndpoint& remote,
                                                       std::string_view server_name,
                                                       std::optional<QuicTransportConfig> config = std::nullopt);
  // The first half of `connect`: starts the dial and returns the connection
  // in progress without waiting (`Connection::established` waits). Errors:
  // ConnectionError::LocallyClosed on a closed endpoint, VerifyError for a
  // server name that names no endpoint id.
  support::Result<Connection> start_connect(const tls::ClientConfig& tls, const UdpEndpoint& remote,
                                            std::string_view server_name,
                                            std::optional<QuicTransportConfig> config = std::nullopt);
  // The next established incoming connection.
  asio::awaitable<support::Result<Connection>> accept();
  // The next incoming connection attempt, whether or not its handshake has
  // finished (`Connection::established` waits for it); attempts that failed
  // before they were taken are skipped. Errors: ConnectionError::
  // LocallyClosed once the endpoint is closed.
  asio::awaitable<support::Result<Connection>> accept_incoming();
  // Incoming connections not yet taken by accept, handshakes in progress
  // included (at most the configuration's `max_incoming`).
  std::size_t incoming_waiting() const;
  // Any thread: the server's handshakes, see HandshakeCounts.
  HandshakeCounts handshake_counts() const;
  // Closes every connection with `code`; the sockets close once their
  // closing periods are over (`wait_idle`).
  void close(std::uint64_t code, std::string_view reason);
  // Waits until no connection is left (each drained or timed out).
  asio::awaitable<void> wait_idle();
  // The network changed: on every connection each open path that
  // `recoverable` does not keep is closed (a connection's last open path is
  // kept), and every path kept is pinged, so that one that died with the
  // change is noticed at once.
  void network_change(const std::function<bool(const NetworkPath&)>& recoverable);
  // Tests: datagrams to or from addresses for which this returns true are
  // dropped, as if the path had died.
  void set_drop_filter(std::function<bool(const UdpAddr&)> f);

 private:
  explicit Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace varrow::quic
