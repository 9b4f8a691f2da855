// One QUIC connection without I/O: QUIC (through the ngtcp2 adapter) on its
// virtual path, the path layer beneath it, stream buffers and datagram
// queues above it. Datagrams go in with `receive`, come out of
// `write_into`, and time moves with `on_expiry`; a driver owns sockets and
// timers, the simulator drives it on virtual time.
//
// Stream data and new streams reach the application only once the
// connection is established: the handshake completed and the peer's key was
// checked (a client waits for the handshake to be confirmed, so a server
// refusing the client's key ends the dial instead of a live connection).
//
// Not thread-safe: a connection core belongs to one strand.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/key.h"
#include "varrow/quic/config.h"
#include "varrow/quic/detail/quic_core.h"
#include "varrow/quic/error.h"
#include "varrow/quic/path_layer.h"
#include "varrow/tls/tls_config.h"

namespace varrow::quic {

struct Transmit {
  NetworkPath path;
  std::size_t len = 0;
  std::size_t segment_size = 0;  // equal segments, the last may be shorter
};

struct StreamRead {
  std::size_t n = 0;
  bool fin = false;
};

enum class Side : std::uint8_t { Client, Server };

class ConnectionCore final : public detail::CoreHandler {
 public:
  using Nanos = detail::Nanos;

  // Errors: VerifyError for a server name that names no endpoint id.
  static support::Result<std::unique_ptr<ConnectionCore>> client(const QuicTransportConfig& config,
                                                                 const tls::ClientConfig& tls,
                                                                 std::string_view server_name,
                                                                 const NetworkPath& path,
                                                                 const tls::Blake3HmacKey& reset_key,
                                                                 Nanos now);
  static support::Result<std::unique_ptr<ConnectionCore>> server(const QuicTransportConfig& config,
                                                                 const tls::ServerConfig& tls,
                                                                 const detail::InitialHeader& initial,
                                                                 const NetworkPath& from,
                                                                 const tls::Blake3HmacKey& reset_key,
                                                                 Nanos now);
  ~ConnectionCore() override;

  // -- sans-IO face
  void receive(const NetworkPath& from, std::span<const std::uint8_t> datagram, bool ecn_ce, Nanos now);
  // Up to `max_segments` packets of one size for one destination. QUIC's
  // pacer learns of them at once, unless `charge_pacer` is false: then the
  // caller writes a burst of several and calls `charge_pacer` after it.
  std::optional<Transmit> write_into(std::span<std::uint8_t> buf, std::size_t max_segments, Nanos now,
                                     bool charge_pacer = true);
  // Tells the pacer of everything written since it was last told, so the
  // next send waits for that much at the pacing rate. Bytes it never hears
  // of are a debt: ngtcp2 charges all of them to the next send it is told
  // of, and a long burst left unpaid held a connection silent for seconds.
  void charge_pacer(Nanos now);
  Nanos next_expiry() const;
  void on_expiry(Nanos now);

  // -- state
  Side side() const { return side_; }
  bool is_established() const { return established_; }
  // Closed for the application (a close was sent, received, or timed out).
  bool is_closed() const { return close_.has_value(); }
  // Nothing more to send or receive: the connection may be dropped.
  bool is_drained() const { return drained_; }
  const std::optional<CloseInfo>& close_info() const { return close_; }
  std::optional<EndpointId> peer_id() const;
  std::string alpn() const;
  bool resumed() const;
  std::size_t max_udp_payload() const { return core_->max_udp_payload(); }
  std::size_t max_datagram_size() const;
  detail::CoreStats quic_stats() const { return core_->stats(); }
  // Connection ids that route to this connection, and their changes.
  std::vector<detail::Cid> local_cids() const { return core_->local_cids(); }
  std::vector<detail::Cid> take_new_cids() { return std::exchange(new_cids_, {}); }
  std::vector<detail::Cid> take_retired_cids() { return std::exchange(retired_cids_, {}); }
  // Bumped whenever something the application may wait for changed.
  std::uint64_t generation() const { return generation_; }

  // -- streams
  support::Result<std::int64_t> open_stream(bool bidi);
  std::optional<std::int64_t> accept_stream(bool bidi);
  // Accepts up to the free buffer room; 0 when full.
  support::Result<std::size_t> stream_write(std::int64_t id, std::span<const std::uint8_t> data);
  support::Status stream_finish(std::int64_t id);
  // {0, false}: nothing yet. A stream already forgotten reads as ended.
  support::Result<StreamRead> stream_read(std::int64_t id, std::span<std::uint8_t> out);
  support::Status stream_reset(std::int64_t id, std::uint64_t code);
  support::Status stream_stop(std::int64_t id, std::uint64_t code);
  // Streams still held (the control streams included).
  std::size_t streams_in_use() const { return streams_.size(); }
  // Application streams either side may still use: open in QUIC, or with
  // bytes the application has not read yet. An end alone left unread (an
  // answer that stops at its last message) does not hold a stream QUIC is
  // done with.
  std::size_t open_streams() const;
  // Of those, the streams the application opened or accepted and still
  // uses: one it reset and stopped reading is done with whatever the peer
  // does, and one the peer opened and nobody accepted is not counted.
  std::size_t taken_streams() const;
  // Whether all written data was acknowledged (after finish: the stream is
  // done); true for a stream already forgotten.
  bool stream_all_acked(std::int64_t id) const;
  // The peer's STOP_SENDING code or RESET_STREAM code.
  std::optional<std::uint64_t> stream_stopped(std::int64_t id) const;
  std::optional<std::uint64_t> stream_reset_code(std::int64_t id) const;

  // -- datagrams
  support::Status send_datagram(std::span<const std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> recv_datagram();

  // -- closing
  void close(std::uint64_t code, std::string_view reason, Nanos now);
  // The same with no closing period: the close goes out once, and the
  // connection is drained as it does. For a handshake given up to make
  // room, whose state must not outlive its place.
  void abandon(std::uint64_t code, std::string_view reason, Nanos now);

  PathLayer& paths() { return *paths_; }
  const PathLayer& paths() const { return *paths_; }

  // CoreHandler
  void on_handshake_completed() override;
  void on_handshake_confirmed() override;
  void on_stream_open(std::int64_t id) override;
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin, bool early) override;
  void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  void on_stop_sending(std::int64_t id, std::uint64_t code) override;
  void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) override;
  void on_stream_credit(std::int64_t id) override;
  void on_streams_credit() override { ++generation_; }
  void on_datagram(std::span<const std::uint8_t> data) override;
  void on_new_cid(const detail::Cid& cid) override { new_cids_.push_back(cid); }
  void on_retired_cid(const detail::Cid& cid) override { retired_cids_.push_back(cid); }

 private:
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  struct Stream {
    std::int64_t id = 0;
    std::deque<Chunk> send;      // unacknowledged, in offset order
    std::uint64_t acked = 0;     // everything below is acknowledged
    std::uint64_t sent = 0;      // everything below went to QUIC
    std::uint64_t written = 0;   // everything below was written by the app
    bool fin_queued = false, fin_sent = false;
    bool blocked = false, in_ready = false;
    std::optional<std::uint64_t> stop_code;   // peer's STOP_SENDING
    bool write_closed = false;                // reset by us, or done
    bool peer_stopped = false;                // writes met the peer's STOP_SENDING
    std::deque<std::vector<std::uint8_t>> recv;
    std::size_t recv_pos = 0;  // into recv.front()
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
    bool read_stopped = false;
    bool closed = false;  // QUIC forgot it
    bool read_done = false;  // the application saw the end, or stopped reading
    bool handed = false;     // the application has it (opened it, or accepted it)
    bool credited = false;   // the peer got credit for a new stream in its place
    bool hidden = false;  // a control stream
  };

  ConnectionCore(const QuicTransportConfig& config, Side side, Nanos now, const NetworkPath& first);
  Stream* stream(std::int64_t id);
  const Stream* stream(std::int64_t id) const;
  Stream& ensure_stream(std::int64_t id);
  void mark_ready(Stream& s);
  // Whether the application has nothing left to learn from a stream QUIC
  // is done with: it read the end or stopped reading, or all that is left
  // unread is the end itself.
  bool finished(const Stream& s) const;
  // Forgets a finished stream, so a long connection does not keep every
  // stream; reads of it then answer its end.
  void maybe_forget(std::int64_t id);
  // Whether `id` names a stream this connection had and forgot.
  bool forgotten(std::int64_t id) const;
  // A peer's stream is done: let the peer open one more in its place.
  void credit_peer(Stream& s);
  void enter_closed(const CloseInfo& info, bool send_close, Nanos now);
  void after_failure(Nanos now);
  void establish();
  void flush_control();
  void feed_control(std::span<const std::uint8_t> data, Nanos now);
  std::size_t fill_stream_vecs(Stream& s, std::span<std::span<const std::uint8_t>> vecs) const;

  QuicTransportConfig config_;
  Side side_;
  std::unique_ptr<detail::QuicCore> core_;
  std::unique_ptr<PathLayer> paths_;
  bool established_ = false;
  bool handshake_done_ = false;
  std::uint64_t generation_ = 0;

  std::map<std::int64_t, Stream> streams_;
  // Past the highest stream id of each of the four kinds held so far.
  std::array<std::int64_t, 4> next_ids_{0, 1, 2, 3};
  std::deque<std::int64_t> ready_;
  std::deque<std::int64_t> incoming_bidi_, incoming_uni_;
  std::int64_t control_out_id_ = -1;
  std::int64_t control_in_id_ = -1;
  wire::FrameReader control_reader_;
  std::size_t control_credit_ = 0;  // control bytes read, credit not yet returned
  std::vector<std::uint8_t> control_pending_;

  std::deque<std::vector<std::uint8_t>> dgram_out_, dgram_in_;
  std::size_t dgram_out_bytes_ = 0, dgram_in_bytes_ = 0;

  std::optional<CloseInfo> close_;
  std::vector<std::uint8_t> close_packet_;
  bool close_resend_ = false;
  bool abandoned_ = false;
  bool draining_ = false;
  bool drained_ = false;
  Nanos close_deadline_ = 0;
  Nanos now_ = 0;

  std::vector<detail::Cid> new_cids_, retired_cids_;
};

}  // namespace varrow::quic
