// The relay client: dials a relay server (TCP, with TLS for https and wss
// URLs), upgrades the HTTP/1.1 connection to the relay protocol, proves the
// endpoint's key by signing the server's challenge, and then carries frames
// (FORMAT.md). A connected client has a reading half, a queue of the frames
// the relay sends, filled by a reader task, and a sending half. Host names
// are resolved by the system resolver; with a proxy URL the connection is
// tunnelled through that HTTP proxy (CONNECT host:port), TLS inside it.
//
// Thread-safety: a builder is a plain value. A client and its halves are
// used from the one strand they were connected on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/async/channel.h"
#include "support/error.h"
#include "varrow/dns/resolver.h"
#include "varrow/addr/relay_url.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/key.h"
#include "varrow/socket/relay_addr_map.h"
#include "varrow/socket/transports/relay/frames.h"

namespace varrow::socket::transports::relay {

// Failures of a dial, outermost link of the error.
enum class ConnectError {
  Resolve = 1,  // "failed to resolve relay host"
  NoAddress,    // "relay host has no usable address"
  Tcp,          // "failed to connect to relay server"
  Proxy,        // "the proxy refused the tunnel to the relay server"
  Tls,          // "TLS handshake with relay server failed"
  Upgrade,      // "relay server refused the protocol upgrade"
  Handshake,    // "relay handshake failed"
};
const std::error_category& connect_error_category();
inline std::error_code make_error_code(ConnectError e) { return {static_cast<int>(e), connect_error_category()}; }

// Causes of ConnectError::Handshake.
enum class HandshakeError {
  AuthDenied = 1,   // "relay server refused authentication"; its cause is the server's reason text
  UnexpectedFrame,  // "unexpected frame during the relay handshake"
  StreamEnded,      // "relay server closed the connection during the handshake"
};
const std::error_category& handshake_error_category();
inline std::error_code make_error_code(HandshakeError e) { return {static_cast<int>(e), handshake_error_category()}; }

// The server's reason when `e` is a refused authentication (the error of a
// dial, possibly beneath outer links); none for every other error.
std::optional<std::string> auth_denied_reason(const support::Error& e);

// How TLS connections to relays (and the endpoint's other HTTPS clients)
// verify the server: the system's roots, plus those of `extra_ca_pem` (PEM
// text) when given.
struct RelayTlsConfig {
  std::optional<std::string> extra_ca_pem;

  // The TLS client context of these roots (verifying peers), made on first
  // use and shared by every later connection: reading the system's root set
  // costs far too much to repeat for each relay dial and probe. Errors: the
  // extra roots do not load.
  support::Result<std::shared_ptr<boost::asio::ssl::context>> client_context() const;

  struct ContextCache {
    std::mutex mutex;
    std::shared_ptr<boost::asio::ssl::context> context;
  };
  // Copies share it: they hold the same roots.
  std::shared_ptr<ContextCache> cache = std::make_shared<ContextCache>();
};

// The certificate roots an endpoint is configured with: the system's root
// set and these extra root certificates (PEM texts, each holding one or
// more certificates).
struct CaRootsConfig {
  std::vector<std::string> extra_roots_pem;
};

// The TLS client configuration of `roots`. Errors: an extra root that holds
// no certificate, or one that does not parse.
support::Result<std::shared_ptr<const RelayTlsConfig>> make_tls_config(const CaRootsConfig& roots);

// Where a connected client's reader hands the datagrams the relay sends,
// in place of `frames()`: straight into the endpoint's receive queue, one
// hop and no actor in between. It also keeps what the connection's owner
// asks about: the peers heard from on this connection (until the relay
// says they are gone) and when the relay last sent anything. Anyone behind
// a relay can claim any number of endpoint ids, so the peers kept are the
// most recently heard, as many as the relay's mapped addresses keep
// (relay_addr_map.h): one that falls out is asked about again as unseen.
//
// Thread-safety: the reader and the owner may be on different threads.
class DatagramRoute {
 public:
  // Batches are copied into buffers of `buffers` (fresh ones without), and
  // each takes its source's place in `shares` (the queue's own bound only
  // without).
  DatagramRoute(RelayUrl url, support::async::Sender<RelayRecvDatagram> to, std::shared_ptr<BytePool> buffers = nullptr,
                std::size_t max_peers = RelayAddrMap::kDefaultSourcesPerRelay,
                std::shared_ptr<ReceivedShares> shares = nullptr)
      : url_(std::move(url)),
        to_(std::move(to)),
        buffers_(std::move(buffers)),
        shares_(std::move(shares)),
        max_peers_(max_peers) {}
  // Queues a copy of the batch without waiting; a full queue drops it with
  // a warning, a source past its share silently (the shares count it).
  void deliver(const DatagramsView& batch);
  void forget(const EndpointId& peer);
  bool has_seen(const EndpointId& peer) const;
  std::size_t peers_seen() const;
  void heard() { last_heard_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  // When a frame last arrived; the epoch when none has.
  std::chrono::steady_clock::time_point last_heard() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_heard_.load()));
  }

 private:
  RelayUrl url_;
  support::async::Sender<RelayRecvDatagram> to_;
  std::shared_ptr<BytePool> buffers_;
  std::shared_ptr<ReceivedShares> shares_;
  void note(const EndpointId& peer);  // REQUIRES: mutex_ held

  std::size_t max_peers_;
  mutable std::mutex mutex_;
  std::list<EndpointId> order_;  // least recently heard first
  std::unordered_map<EndpointId, std::list<EndpointId>::iterator> seen_;
  std::optional<EndpointId> last_src_;  // spares the set a look-up per batch
  std::atomic<std::chrono::steady_clock::rep> last_heard_{0};
};

// Sets up a TCP connection that carries relay frames: frames go out at
// once (no Nagle delay), and the kernel keeps at most 128 KiB of them
// unsent, so a backlog waits in the bounded queues above it (which drop)
// rather than in a send buffer of megabytes that only adds delay to every
// relayed packet.
void set_up_relay_socket(boost::asio::ip::tcp::socket& socket);

struct ClientBuilder {
  RelayUrl url;
  SecretKey secret_key;
  std::optional<std::string> access_token;
  // Asked at every dial: true to try IPv6 addresses of the host first.
  std::function<bool()> prefer_ipv6;
  std::shared_ptr<const RelayTlsConfig> tls;
  // An HTTP proxy to reach the relay through (CONNECT), if any.
  std::optional<std::string> proxy_url;
  // Where received datagrams go; none: they come out of `frames()` too.
  std::shared_ptr<DatagramRoute> route;
  // Resolves the relay's host (and the proxy's); none: the system's
  // resolver. Held weakly: it belongs to the endpoint and its event loop,
  // which a relay thread may outlive.
  std::weak_ptr<dns::DnsResolver> dns;
};

class RelayClient {
 public:
  struct Conn;
  explicit RelayClient(std::shared_ptr<Conn> conn, support::async::Receiver<support::Result<Frame>> frames);
  RelayClient(RelayClient&&) noexcept;
  RelayClient& operator=(RelayClient&&) noexcept;
  ~RelayClient();

  // Dials `b.url` and completes the handshake. Errors: ConnectError.
  static boost::asio::awaitable<support::Result<RelayClient>> connect(ClientBuilder b);

  // What the relay sends, in order. Closed once the relay's stream ended;
  // an error item when reading or decoding failed (the last item then).
  support::async::Receiver<support::Result<Frame>>& frames() { return frames_; }

  // The sending half: writes all `frames` and flushes them as one write.
  // Shares the connection, so a send may outlive this handle's use.
  class Sink {
   public:
    explicit Sink(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
    boost::asio::awaitable<support::Status> send(std::vector<Frame> frames) const;
    // Writes encoded frames; `bytes` must stay alive until it completes.
    boost::asio::awaitable<support::Status> write(std::span<const std::uint8_t> bytes) const;
    // Writes the pieces in order as one write, without joining them into
    // one buffer first; they must stay alive until it completes.
    boost::asio::awaitable<support::Status> write(std::span<const std::span<const std::uint8_t>> pieces) const;
    // Closes the sending direction (TLS close_notify, then TCP shutdown).
    boost::asio::awaitable<support::Status> close() const;

   private:
    std::shared_ptr<Conn> conn_;
  };
  Sink sink() const { return Sink(conn_); }
  std::optional<SocketAddr> local_addr() const;

 private:
  std::shared_ptr<Conn> conn_;
  support::async::Receiver<support::Result<Frame>> frames_;
};

}  // namespace varrow::socket::transports::relay

template <>
struct std::is_error_code_enum<varrow::socket::transports::relay::ConnectError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::socket::transports::relay::HandshakeError> : std::true_type {};
