// The thin face of ngtcp2 that the connection core uses: one QUIC connection
// on one fixed virtual path, fed packets and asked for packets, with its
// events reported through `CoreHandler`. Every ngtcp2 call and callback lives
// in ngtcp2_adapter.cc, so a move to another ngtcp2 release stays there.
//
// Not thread-safe: a core, its TLS session and its handler belong to one
// strand. Handler methods are called from inside ngtcp2 callbacks; they must
// not call back into the core's read or write functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/quic/config.h"
#include "varrow/quic/error.h"
#include "varrow/tls/keys.h"

namespace varrow::tls {
class Session;
}

namespace varrow::quic::detail {

using Nanos = std::uint64_t;  // monotonic nanoseconds, as ngtcp2 counts time

inline constexpr std::size_t kCidLength = 16;
// No connection id we issue starts with this byte, so a short-header packet
// whose destination id starts with it is one of the path layer's own.
inline constexpr std::uint8_t kPathLayerPrefix = 0xff;

struct Cid {
  std::uint8_t len = 0;
  std::array<std::uint8_t, 20> data{};
  std::span<const std::uint8_t> bytes() const { return {data.data(), len}; }
  bool operator==(const Cid& o) const {
    return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin());
  }
  static Cid from(std::span<const std::uint8_t> b);
  static Cid random();  // kCidLength bytes, never starting with kPathLayerPrefix
};
struct CidHash {
  std::size_t operator()(const Cid& c) const noexcept;
};

// What a server needs to accept a first Initial packet.
struct InitialHeader {
  Cid dcid;  // chosen by the client
  Cid scid;  // the client's own id
  std::uint32_t version = 0;
  std::vector<std::uint8_t> token;
  // Set once the token proved to be one of our Retry tokens: the client's
  // first destination id, before the Retry gave it `dcid`.
  std::optional<Cid> original_dcid;
};

// Parses a datagram's version and connection ids without decrypting.
struct PacketIds {
  bool long_header = false;
  std::uint32_t version = 0;
  Cid dcid;
  Cid scid;
};
std::optional<PacketIds> decode_ids(std::span<const std::uint8_t> datagram);
// Whether a datagram is a first Initial packet a server may accept.
std::optional<InitialHeader> accept_initial(std::span<const std::uint8_t> datagram);
// The Retry packet that answers `initial` with `token`, giving the client
// `retry_scid` as the server's connection id; its length in `out`.
support::Result<std::size_t> write_retry(std::span<std::uint8_t> out, const InitialHeader& initial,
                                         const Cid& retry_scid, std::span<const std::uint8_t> token);

class CoreHandler {
 public:
  virtual ~CoreHandler() = default;
  virtual void on_handshake_completed() = 0;
  virtual void on_handshake_confirmed() = 0;
  virtual void on_stream_open(std::int64_t id) = 0;
  virtual void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin, bool early) = 0;
  virtual void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) = 0;
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_stop_sending(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) = 0;
  virtual void on_stream_credit(std::int64_t id) = 0;
  virtual void on_streams_credit() = 0;
  virtual void on_datagram(std::span<const std::uint8_t> data) = 0;
  virtual void on_new_cid(const Cid& cid) = 0;
  virtual void on_retired_cid(const Cid& cid) = 0;
};

// One write: the packet length, how many stream bytes it took, and whether
// the stream could take no more for now.
struct StreamWrite {
  std::size_t packet = 0;
  std::optional<std::size_t> consumed;  // set when stream data went in
  enum class Stop { None, Blocked, ShutWrite, WriteMore } stop = Stop::None;
};

struct CoreStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::size_t pto_count = 0;  // successive probe timeouts
};

class QuicCore {
 public:
  static support::Result<std::unique_ptr<QuicCore>> client(const QuicTransportConfig& config,
                                                           std::unique_ptr<tls::Session> tls,
                                                           const tls::Blake3HmacKey& reset_key,
                                                           CoreHandler& handler, Nanos now);
  static support::Result<std::unique_ptr<QuicCore>> server(const QuicTransportConfig& config,
                                                           std::unique_ptr<tls::Session> tls,
                                                           const tls::Blake3HmacKey& reset_key,
                                                           const InitialHeader& initial, CoreHandler& handler,
                                                           Nanos now);
  virtual ~QuicCore() = default;

  // A decrypted-and-handled packet, or the error that ends the connection
  // (CloseInfo says how: a received close, a draining period, a local
  // fault that must be sent as our close).
  virtual support::Status read_packet(std::span<const std::uint8_t> packet, bool ecn_ce, Nanos now) = 0;

  // Writes one packet into `out`: stream data of `stream` (-1 for none) with
  // `data` and `fin`, coalescing more when `more`.
  virtual support::Result<StreamWrite> write_stream(std::span<std::uint8_t> out, std::int64_t stream,
                                                    std::span<const std::span<const std::uint8_t>> data, bool fin,
                                                    bool more, Nanos now) = 0;
  // Writes one packet carrying a DATAGRAM frame; `accepted` tells whether
  // the datagram went in.
  virtual support::Result<std::size_t> write_datagram(std::span<std::uint8_t> out,
                                                      std::span<const std::uint8_t> datagram, bool more,
                                                      bool& accepted, Nanos now) = 0;
  // The CONNECTION_CLOSE packet for `close`.
  virtual support::Result<std::size_t> write_close(std::span<std::uint8_t> out, const CloseInfo& close,
                                                   Nanos now) = 0;

  virtual Nanos expiry() const = 0;
  virtual support::Status handle_expiry(Nanos now) = 0;
  virtual void update_tx_time(Nanos now) = 0;
  virtual std::size_t send_quantum() const = 0;
  // The largest UDP payload QUIC may write: our maximum and, once known,
  // the peer's transport parameter. Each write gets the chosen path's size.
  virtual std::size_t max_udp_payload() const = 0;
  virtual Nanos pto() const = 0;

  virtual support::Result<std::int64_t> open_stream(bool bidi) = 0;
  virtual void reset_stream(std::int64_t id, std::uint64_t code) = 0;   // RESET_STREAM
  virtual void stop_sending(std::int64_t id, std::uint64_t code) = 0;   // STOP_SENDING
  virtual void consumed(std::int64_t id, std::size_t n) = 0;            // flow-control credit
  virtual std::uint64_t streams_left(bool bidi) const = 0;
  // Gives the peer credit for one more stream of that kind.
  virtual void extend_remote_streams(bool bidi) = 0;
  virtual bool is_local_stream(std::int64_t id) const = 0;
  virtual std::size_t max_datagram_payload() const = 0;  // 0: the peer takes none

  virtual bool is_server() const = 0;
  virtual bool handshake_completed() const = 0;
  virtual bool in_closing_or_draining() const = 0;
  // The close that the last failed read or expiry produced.
  virtual const std::optional<CloseInfo>& close_info() const = 0;
  // A connection id of the peer that it routes to this connection.
  virtual Cid peer_cid() const = 0;
  virtual std::vector<Cid> local_cids() const = 0;
  virtual Cid client_initial_dcid() const = 0;
  virtual CoreStats stats() const = 0;
  virtual tls::Session& tls() = 0;
};

Nanos now_nanos();

}  // namespace varrow::quic::detail

template <>
struct std::hash<varrow::quic::detail::Cid> : varrow::quic::detail::CidHash {};
