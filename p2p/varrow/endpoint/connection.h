// A connection of the endpoint: an authenticated QUIC connection to one
// remote endpoint, with what the QUIC transport does not know itself: the
// remote endpoint id (the raw key the peer presented), the negotiated ALPN
// and a reader of the connection's path state, handed out by the remote's
// state actor when the connection was registered with it.
//
// `conn_from_quic_conn` is the completion step that dialing and accepting
// share: once the QUIC handshake is done it reads the id and the ALPN,
// registers the connection and runs the after-handshake hooks.
//
// Thread-safety: copies of a Connection may be used from any thread and
// executor; every operation that touches the QUIC connection runs on the
// endpoint's strand (awaitable ones are spawned there, `close` is
// dispatched there).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/async/oneshot.h"
#include "support/error.h"
#include "varrow/endpoint/connection_error.h"
#include "varrow/key.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/quic_path_connection.h"
#include "varrow/socket/remote_map/connection_state.h"
#include "varrow/socket/remote_map/path_watcher.h"

namespace varrow::endpoint {

class ConnectionHost;

// What a completed handshake established, in this order.
struct HandshakeCompletedData {
  std::string alpn;  // the negotiated ALPN bytes
  EndpointId remote_id;
  socket::PathStateReceiver paths;
};

class Connection {
 public:
  Connection(HandshakeCompletedData data, std::shared_ptr<socket::QuicPathConnection> conn,
             boost::asio::any_io_executor strand);

  const EndpointId& remote_id() const { return data_.remote_id; }
  const std::string& alpn() const { return data_.alpn; }
  const socket::PathStateReceiver& paths() const { return data_.paths; }
  // A snapshot of the connection's paths and its selected path.
  socket::PathSnapshot path_snapshot() const { return data_.paths.get(conn_); }
  // Path events sent from now on; ends at once when the remote's state
  // actor no longer follows the connection.
  socket::PathEventStream path_events() const { return data_.paths.subscribe(); }
  // Waits until the connection is closed; its reason (at once when closed).
  boost::asio::awaitable<quic::CloseInfo> closed() const;

  // Straight through to the QUIC connection.
  boost::asio::awaitable<support::Result<std::int64_t>> open_bi() const;
  // Without waiting for the peer to allow another stream: TooManyStreams
  // while it allows none.
  boost::asio::awaitable<support::Result<std::int64_t>> try_open_bi() const;
  boost::asio::awaitable<support::Result<std::int64_t>> accept_bi() const;
  boost::asio::awaitable<support::Result<std::int64_t>> open_uni() const;
  boost::asio::awaitable<support::Result<std::int64_t>> accept_uni() const;
  boost::asio::awaitable<support::Status> write_all(std::int64_t stream,
                                                    std::span<const std::uint8_t> data) const;
  boost::asio::awaitable<support::Status> finish(std::int64_t stream) const;
  // Some bytes, or 0 at the end of the stream. Errors: StreamError::Reset
  // (its text names the peer's code), the connection's close.
  boost::asio::awaitable<support::Result<std::size_t>> read(std::int64_t stream,
                                                            std::span<std::uint8_t> out) const;
  // Reads until `out` is full or the stream ends: the count, short only at
  // the end. One hop onto the strand for the whole buffer, where `read`
  // takes one for each batch of packets. Errors as `read`.
  boost::asio::awaitable<support::Result<std::size_t>> read_full(
      std::int64_t stream, std::span<std::uint8_t> out) const;
  // Waits until everything written on the stream was acknowledged.
  boost::asio::awaitable<support::Status> flushed(std::int64_t stream) const;
  // Abandons the sending side of a stream with an application error code;
  // the peer's reads fail with StreamError::Reset, whose text names the
  // code. Errors: StreamError::UnknownStream once QUIC is done with the
  // stream, the connection's close.
  boost::asio::awaitable<support::Status> reset(std::int64_t stream, std::uint64_t code) const;
  // Asks the peer to stop sending on a stream, with an application error
  // code; what arrives later is dropped. Errors as reset.
  boost::asio::awaitable<support::Status> stop(std::int64_t stream, std::uint64_t code) const;
  // Waits until the peer stopped reading a stream we send on: its code,
  // known once QUIC has closed the stream (about a round trip after the
  // peer's request). A stream that ends normally is not reported: the wait
  // then lasts until the connection closes, whose error it returns.
  boost::asio::awaitable<support::Result<std::uint64_t>> stopped(std::int64_t stream) const;
  // Streams of either side still in use (opened and not done, or not yet
  // accepted).
  boost::asio::awaitable<std::size_t> open_streams() const;
  // Of those, the streams this side opened or accepted and still uses (a
  // stream it reset and stopped reading is done).
  boost::asio::awaitable<std::size_t> taken_streams() const;
  boost::asio::awaitable<support::Status> send_datagram(std::vector<std::uint8_t> data) const;
  boost::asio::awaitable<support::Result<std::vector<std::uint8_t>>> recv_datagram() const;
  void close(std::uint64_t code, std::string_view reason) const;
  // None while the connection is open. Any thread.
  std::optional<quic::CloseInfo> close_reason() const;

  socket::ConnId conn_id() const { return socket::ConnId{quic().stable_id()}; }
  quic::Side side() const { return quic().side(); }
  const quic::Connection& quic() const { return conn_->connection(); }
  socket::ConnHandle handle() const { return conn_; }

 private:
  HandshakeCompletedData data_;
  std::shared_ptr<socket::QuicPathConnection> conn_;
  boost::asio::any_io_executor strand_;
};

// The second half of the completion step: waits for the registration's
// reply and runs the after-handshake hooks.
class PendingCompletion {
 public:
  PendingCompletion(PendingCompletion&&) noexcept = default;
  PendingCompletion& operator=(PendingCompletion&&) noexcept = default;

  // The connection, or ConnectingError::InternalConsistencyError (the
  // socket actor or the remote's state actor went away before answering),
  // ConnectingError::LocallyRejected (a hook refused; the QUIC connection
  // was closed with its code). Runs on the endpoint's strand.
  boost::asio::awaitable<support::Result<Connection>> wait() &&;

 private:
  friend support::Result<PendingCompletion> conn_from_quic_conn(quic::Connection,
                                                                std::shared_ptr<ConnectionHost>);
  PendingCompletion(std::shared_ptr<ConnectionHost> host,
                    std::shared_ptr<socket::QuicPathConnection> conn, std::string alpn,
                    EndpointId remote_id)
      : host_(std::move(host)),
        conn_(std::move(conn)),
        alpn_(std::move(alpn)),
        remote_id_(remote_id) {}
  std::shared_ptr<ConnectionHost> host_;
  std::shared_ptr<socket::QuicPathConnection> conn_;
  std::string alpn_;
  EndpointId remote_id_;
};

// Errors, at once: ConnectingError::HandshakeFailure (no peer key:
// AuthenticationError::RemoteId; no ALPN: NoAlpn), or ConnectionError with
// the close reason when the connection closed meanwhile. Call on the
// endpoint's strand.
support::Result<PendingCompletion> conn_from_quic_conn(quic::Connection conn,
                                                       std::shared_ptr<ConnectionHost> host);

// Waits for the QUIC handshake of `conn` (dialed or accepted), then runs the
// completion step. Errors: ConnectingError. Call on the endpoint's strand.
boost::asio::awaitable<support::Result<Connection>> finish_handshake(
    quic::Connection conn, std::shared_ptr<ConnectionHost> host);

// The short form of an endpoint id in logs and events.
inline std::string short_id(const EndpointId& id) {
  return id.fmt_short();
}
// ALPN bytes as text, invalid UTF-8 replaced.
std::string alpn_text(std::string_view alpn);

}  // namespace varrow::endpoint
