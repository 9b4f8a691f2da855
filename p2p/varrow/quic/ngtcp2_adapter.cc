// Every ngtcp2 call and callback of the transport. The connection always
// runs on one virtual path between two addresses under fd15:70a:510b::/48
// that no socket has; the path layer decides where packets really go.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "support/log.h"
#include "varrow/quic/detail/quic_core.h"
#include "varrow/tls/session.h"

namespace varrow::quic::detail {

namespace {

constexpr std::string_view kTarget = "varrow::quic";
// The TLS alert of a handshake whose ALPN offers none of ours (RFC 7301).
constexpr std::uint8_t kNoApplicationProtocol = 120;
// Every path takes UDP payloads this large, whatever size it sends.
constexpr std::size_t kReceivablePayload = 1452;

// The two ends of the virtual path.
sockaddr_in6 virtual_addr(std::uint8_t host, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // The last byte alone tells the two ends apart. The rest of the structure is zeroed, so flow
  // information and scope id stay 0.
  const std::uint8_t prefix[16] = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 2, 0, 0, 0, 0, 0, 0, 0, host};
  std::memcpy(&a.sin6_addr, prefix, 16);
  a.sin6_port = htons(port);
  return a;
}

void ngtcp2_log(void*, const char* format, ...) {
  // vsnprintf cuts a longer message at 511 characters plus the terminator. init() installs this
  // function only when the trace level is on, so the formatting costs nothing otherwise.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  support::log::write(support::log::Level::Trace, "varrow::quic::ngtcp2", buf);
}

// libsodium's generator needs no context, which is why the third argument is ignored and init()
// leaves the native handle null.
void fill_random(std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

Cid to_cid(const ngtcp2_cid& c) { return Cid::from({c.data, c.datalen}); }
ngtcp2_cid to_ngtcp2(const Cid& c) {
  ngtcp2_cid out;
  ngtcp2_cid_init(&out, c.data.data(), c.len);
  return out;
}

// For failures that do not end the connection: nothing is recorded in close_. A fatal result has
// to go through Core::fail_from instead.
support::Error ngtcp2_error(std::string_view what, int rc) {
  return support::Error(fmt::format("{}: {}", what, ngtcp2_strerror(rc)));
}

// Runs one ngtcp2 connection. The owner feeds packets and timer expiries in and pulls packets out;
// during those calls ngtcp2 invokes the static callbacks below, which pass events to the handler
// before the call returns. A fatal result is kept in close_. init() must succeed before any other
// method is used, since they hand conn_ to ngtcp2 unchecked. ngtcp2 and the TLS session hold
// pointers to this object, so it must stay at one address, and the handler must outlive it.
class Core final : public QuicCore {
 public:
  Core(const QuicTransportConfig& config, std::unique_ptr<tls::Session> tls,
       const tls::Blake3HmacKey& reset_key, CoreHandler& handler)
      : config_(config), tls_(std::move(tls)), reset_key_(reset_key), handler_(handler) {}

  // This body runs before the members are destroyed, so the TLS session still exists while ngtcp2
  // frees its state. conn_ is null if init() was never run.
  ~Core() override {
    if (conn_) ngtcp2_conn_del(conn_);
  }

  support::Status init(bool server, const InitialHeader* initial, Nanos now);

  support::Status read_packet(std::span<const std::uint8_t> packet, bool ecn_ce, Nanos now) override {
    // Only a congestion mark is passed on; any other ECN marking is reported to ngtcp2 as none.
    ngtcp2_pkt_info pi{};
    if (ecn_ce) pi.ecn = NGTCP2_ECN_CE;
    int rc = ngtcp2_conn_read_pkt(conn_, &path_, &pi, packet.data(), packet.size(), now);
    if (rc == 0) return {};
    return fail_from(rc);
  }

  support::Result<StreamWrite> write_stream(std::span<std::uint8_t> out, std::int64_t stream,
                                            std::span<const std::span<const std::uint8_t>> data, bool fin, bool more,
                                            Nanos now) override {
    ngtcp2_vec vecs[16];
    // At most 16 slices are offered per call. With 20 slices and fin set, the first 16 go without
    // FIN, and the caller has to come back with the rest; sending FIN early would end the stream
    // before the last four.
    std::size_t n = std::min<std::size_t>(data.size(), 16);
    for (std::size_t i = 0; i < n; ++i) {
      vecs[i].base = const_cast<std::uint8_t*>(data[i].data());
      vecs[i].len = data[i].size();
    }
    std::uint32_t flags = more ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
    if (fin && n == data.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // Stays -1 when no stream frame was written. That differs from 0, which can be an empty frame
    // that carries nothing but FIN.
    ngtcp2_ssize consumed = -1;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, out.data(), out.size(), &consumed, flags, stream,
                                            n ? vecs : nullptr, n, now);
    StreamWrite w;
    if (consumed >= 0) w.consumed = static_cast<std::size_t>(consumed);
    // A result of 0 is no error: ngtcp2 has nothing to send or congestion control holds it back.
    // Consumed bytes are reported along with the packet size, as either can be present alone.
    if (nwrite >= 0) {
      w.packet = static_cast<std::size_t>(nwrite);
      return w;
    }
    // These three results leave the connection alive, so they must not reach fail_from, which
    // would record it as ended. Blocked means flow control has no room for this stream, ShutWrite
    // that its sending side is already closed.
    switch (nwrite) {
      case NGTCP2_ERR_STREAM_DATA_BLOCKED: w.stop = StreamWrite::Stop::Blocked; return w;
      case NGTCP2_ERR_STREAM_SHUT_WR: w.stop = StreamWrite::Stop::ShutWrite; return w;
      // The frame is in the buffer but the packet is not finished. The next write must use the
      // same buffer, until a call returns a packet size.
      case NGTCP2_ERR_WRITE_MORE: w.stop = StreamWrite::Stop::WriteMore; return w;
      default: return std::unexpected(fail_from(static_cast<int>(nwrite)).error());
    }
  }

  support::Result<std::size_t> write_datagram(std::span<std::uint8_t> out, std::span<const std::uint8_t> datagram,
                                              bool more, bool& accepted, Nanos now) override {
    ngtcp2_vec v{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    int acc = 0;
    ngtcp2_pkt_info pi{};
    // A datagram goes into a single frame or not at all; it is never split. The id passed is 0
    // because no callback for datagram acknowledgements is installed.
    auto nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, out.data(), out.size(), &acc,
                                              more ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : 0, 0, &v, 1, now);
    accepted = acc != 0;
    if (nwrite >= 0) return static_cast<std::size_t>(nwrite);
    // Returns 0 bytes although the datagram was taken, because the packet is still open for more
    // frames. The caller must look at accepted, not at the size, to know whether to keep the
    // datagram.
    if (nwrite == NGTCP2_ERR_WRITE_MORE) {
      accepted = true;
      return 0;
    }
    return std::unexpected(fail_from(static_cast<int>(nwrite)).error());
  }

  support::Result<std::size_t> write_close(std::span<std::uint8_t> out, const CloseInfo& close, Nanos now) override {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // The close structure borrows this pointer, so the reason must stay in place until the packet
    // has been written.
    auto* reason = reinterpret_cast<const std::uint8_t*>(close.reason.data());
    // Picks the frame type: application codes and transport codes are separate number spaces, and
    // the peer reports the close differently for each.
    if (close.application) {
      ngtcp2_connection_close_error_set_application_error(&ccerr, close.code, reason, close.reason.size());
    } else {
      ngtcp2_connection_close_error_set_transport_error(&ccerr, close.code, reason, close.reason.size());
    }
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, out.data(), out.size(), &ccerr, now);
    // Failing to write a close leaves close_ as it was, so the reason the connection ended is not
    // replaced by this error.
    if (n < 0) return std::unexpected(ngtcp2_error("writing the close failed", static_cast<int>(n)));
    return static_cast<std::size_t>(n);
  }

  Nanos expiry() const override { return ngtcp2_conn_get_expiry(conn_); }
  support::Status handle_expiry(Nanos now) override {
    // An idle timeout surfaces here as an error and becomes TimedOut in fail_from. After success
    // the owner should write, since probes and retransmissions go out with the next packet.
    int rc = ngtcp2_conn_handle_expiry(conn_, now);
    if (rc == 0) return {};
    return fail_from(rc);
  }
  void update_tx_time(Nanos now) override {
    // Before the handshake completes, pacing would hold the client's second
    // flight back by the initial RTT.
    if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  }
  std::size_t send_quantum() const override { return ngtcp2_conn_get_send_quantum(conn_); }
  std::size_t max_udp_payload() const override {
    std::size_t n = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // The peer's limit is known only once its transport parameters have arrived. It can lower the
    // size, but not below QUIC's 1200-byte minimum: with 1452 on the path, a peer limit of 1400
    // gives 1400 and a limit of 1000 gives 1200.
    if (const auto* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
      n = std::min<std::size_t>(n, std::max<std::uint64_t>(p->max_udp_payload_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE));
    }
    return n;
  }
  Nanos pto() const override { return ngtcp2_conn_get_pto(conn_); }

  support::Result<std::int64_t> open_stream(bool bidi) override {
    std::int64_t id = -1;
    int rc = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    // The peer's stream limit is used up for now. This is an ordinary refusal, and
    // on_streams_credit tells the handler when the limit has risen. Streams get no user pointer,
    // so callbacks identify them by id.
    if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) return support::fail(StreamError::TooManyStreams);
    if (rc != 0) return std::unexpected(ngtcp2_error("opening a stream failed", rc));
    return id;
  }
  void reset_stream(std::int64_t id, std::uint64_t code) override { ngtcp2_conn_shutdown_stream_write(conn_, id, code); }
  void stop_sending(std::int64_t id, std::uint64_t code) override { ngtcp2_conn_shutdown_stream_read(conn_, id, code); }
  // Received bytes count against both the stream's window and the connection's, and ngtcp2 reopens
  // neither by itself. Reading 1000 bytes must therefore raise both by 1000; leaving out the
  // second would in time stall every stream.
  void consumed(std::int64_t id, std::size_t n) override {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  std::uint64_t streams_left(bool bidi) const override {
    return bidi ? ngtcp2_conn_get_streams_bidi_left(conn_) : ngtcp2_conn_get_streams_uni_left(conn_);
  }
  // ngtcp2 does not raise this limit when a remote stream ends. Without a call for each finished
  // one, the peer could open only as many streams as the initial limit allows.
  void extend_remote_streams(bool bidi) override {
    if (bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  bool is_local_stream(std::int64_t id) const override { return ngtcp2_conn_is_local_stream(conn_, id) != 0; }
  std::size_t max_datagram_payload() const override {
    const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
    // 0 covers two cases: the peer's parameters are not here yet, or it accepts no datagrams. The
    // first can change later in the handshake.
    if (p == nullptr || p->max_datagram_frame_size == 0) return 0;
    // Room for the short header, packet number, AEAD tag and frame header
    // in a packet of the size every path carries: a datagram may go on any.
    std::size_t overhead = 1 + kCidLength + 4 + 16 + 4;
    // The overhead adds up to 25 bytes plus the connection id, so a 1200-byte packet leaves 1175
    // less kCidLength. The subtraction is guarded because the sizes are unsigned and would wrap.
    const std::size_t floor = std::min(config_.udp_payload_size, max_udp_payload());
    std::size_t room = floor > overhead ? floor - overhead : 0;
    // The peer's limit covers the whole frame, so its 4 header bytes come off: a limit of 65535
    // allows 65531 bytes of payload, and a limit of 4 or less allows none.
    return std::min<std::size_t>(room, p->max_datagram_frame_size > 4 ? p->max_datagram_frame_size - 4 : 0);
  }

  bool is_server() const override { return ngtcp2_conn_is_server(conn_) != 0; }
  bool handshake_completed() const override { return ngtcp2_conn_get_handshake_completed(conn_) != 0; }
  bool in_closing_or_draining() const override {
    return ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_);
  }
  const std::optional<CloseInfo>& close_info() const override { return close_; }
  Cid peer_cid() const override { return to_cid(*ngtcp2_conn_get_dcid(conn_)); }
  std::vector<Cid> local_cids() const override {
    // The vector must have its full size before the second call, which writes that many ids into
    // it without being told the length.
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
    ngtcp2_conn_get_scid(conn_, ids.data());
    std::vector<Cid> out;
    for (auto& c : ids) out.push_back(to_cid(c));
    return out;
  }
  Cid client_initial_dcid() const override { return to_cid(*ngtcp2_conn_get_client_initial_dcid(conn_)); }
  CoreStats stats() const override {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    return {std::chrono::nanoseconds(st.smoothed_rtt), std::chrono::nanoseconds(st.min_rtt), st.cwnd,
            st.bytes_in_flight, st.pto_count};
  }
  tls::Session& tls() override { return *tls_; }

 private:
  // Turns a fatal ngtcp2 result into the connection's close information.
  support::Status fail_from(int rc) {
    // The first failure wins. Later calls come back with the same error, so a follow-up result
    // such as draining cannot hide the original cause.
    if (!close_) {
      CloseInfo info;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      const bool received = rc == NGTCP2_ERR_DRAINING || rc == NGTCP2_ERR_CLOSING;
      // A timeout or a version mismatch has no close frame behind it, so code, reason and remote
      // keep their defaults.
      if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        info.kind = ConnectionError::TimedOut;
      } else if (rc == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
        info.kind = ConnectionError::VersionMismatch;
      } else if (received && ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        info.kind = ConnectionError::ApplicationClosed;
        info.application = true;
        info.remote = true;
        info.code = ccerr.error_code;
        // The reason is copied because ccerr only points at bytes that belong to the connection,
        // while close_ hands the text on to callers.
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      } else if (received) {
        info.kind = ConnectionError::ConnectionClosed;
        info.remote = true;
        info.code = ccerr.error_code;
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      } else {
        // A local fault: tell the peer with the matching transport code.
        info.kind = ConnectionError::TransportError;
        if (rc == NGTCP2_ERR_CRYPTO) {
          // A TLS alert travels as 0x100 plus its number: alert 120 becomes 0x178, which
          // CloseInfo::tls_alert turns back into 120.
          info.code = NGTCP2_CRYPTO_ERROR | ngtcp2_conn_get_tls_alert(conn_);
          // The verifier's own finding comes first, since it says more than the alert that
          // resulted from it.
          if (auto f = tls_->verify_failure()) {
            info.reason = std::error_code(*f).message();
          } else if (ngtcp2_conn_get_tls_alert(conn_) == kNoApplicationProtocol) {
            // The peer reads this reason to tell "asked for a protocol this
            // side does not offer" from other handshake failures.
            info.reason = "peer doesn't support any known protocol";
          } else {
            info.reason = "TLS handshake failed";
          }
        } else {
          info.code = ngtcp2_err_infer_quic_transport_error_code(rc);
          info.reason = ngtcp2_strerror(rc);
          // A key refused in on_handshake_completed arrives as a callback failure, not as a crypto
          // error, so the verifier is asked here as well.
          if (auto f = tls_->verify_failure()) info.reason = std::error_code(*f).message();
        }
      }
      close_ = info;
      QIV_DEBUG(kTarget, "connection ended: {}", info.to_error());
    }
    return support::fail(close_->to_error());
  }

  static Core& self(void* user_data) { return *static_cast<Core*>(user_data); }
  // ngtcp2's crypto helpers get only the TLS session and find the connection through this
  // function, which init() registers in the session's conn_ref.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn_; }

  static int on_handshake_completed(ngtcp2_conn*, void* ud) {
    auto& c = self(ud);
    // A resumed handshake skips the verify callback: check the key again.
    if (!c.tls_->finish_handshake()) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Only a server issues resumption tickets, and it does so after the key check above, so a
    // refused peer gets none.
    if (c.server_) c.tls_->send_ticket();
    c.handler_.on_handshake_completed();
    return 0;
  }
  static int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
    self(ud).handler_.on_handshake_confirmed();
    return 0;
  }
  static int on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* ud, void*) {
    // The bytes belong to ngtcp2 and are valid only during this call. Taking them gives no
    // flow-control credit back; that happens when consumed() is called. The last flag marks early
    // data, which QUIC lets arrive before the handshake is complete.
    self(ud).handler_.on_stream_data(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0,
                                     (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) != 0);
    (void)conn;
    return 0;
  }
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    self(ud).handler_.on_stream_open(id);
    return 0;
  }
  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    self(ud).handler_.on_stream_acked(id, offset, len);
    return 0;
  }
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    std::optional<std::uint64_t> c;
    // 0 is a valid application code, so a close without a code is passed as an empty optional and
    // not as 0.
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) c = code;
    self(ud).handler_.on_stream_close(id, c);
    return 0;
  }
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    self(ud).handler_.on_stream_reset(id, code);
    return 0;
  }
  static int on_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
    self(ud).handler_.on_stop_sending(id, code);
    return 0;
  }
  static int on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    // The peer has raised this stream's limit, so a write that stopped as Blocked can go on. The
    // new limit itself is not passed along.
    self(ud).handler_.on_stream_credit(id);
    return 0;
  }
  static int on_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
    // Serves bidirectional and unidirectional streams alike and does not say which limit rose;
    // streams_left() answers that for each kind.
    self(ud).handler_.on_streams_credit();
    return 0;
  }
  static int on_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    self(ud).handler_.on_datagram({data, len});
    return 0;
  }
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto& c = self(ud);
    // ngtcp2 asks for a new id here. Going through Cid::random keeps its rule about the first
    // byte, which a plain random fill would not.
    Cid id = Cid::random();
    id.len = static_cast<std::uint8_t>(std::min<std::size_t>(cidlen, 20));
    ngtcp2_cid_init(cid, id.data.data(), id.len);
    // The endpoint's HMAC key signs the connection id; the token is the
    // start of that signature, so only this endpoint can make it.
    std::array<std::uint8_t, tls::Blake3HmacKey::kSignatureLength> sig;
    // The token depends only on the id and the key, so the endpoint can compute it again for an id
    // whose connection it no longer knows.
    c.reset_key_.sign(id.bytes(), sig);
    std::memcpy(token, sig.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
    // The handler must learn of each id, because the peer may address packets to it from now on;
    // on_remove_cid reports when an id is given up.
    c.handler_.on_new_cid(id);
    return 0;
  }
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud).handler_.on_retired_cid(to_cid(*cid));
    return 0;
  }

  ngtcp2_callbacks callbacks(bool server) const {
    // Value-initialised so that callbacks not set below are null, which ngtcp2 takes as absent for
    // the optional ones.
    ngtcp2_callbacks cb{};
    // The roles differ only at the start: a server derives the Initial keys from the client's
    // first packet, while a client begins the handshake itself and may be answered with a Retry.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = fill_random;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.stream_open = on_stream_open;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stop_sending;
    cb.extend_max_stream_data = on_extend_stream_data;
    cb.extend_max_local_streams_bidi = on_extend_streams;
    cb.extend_max_local_streams_uni = on_extend_streams;
    cb.recv_datagram = on_datagram;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    return cb;
  }

  QuicTransportConfig config_;
  std::unique_ptr<tls::Session> tls_;
  tls::Blake3HmacKey reset_key_;
  CoreHandler& handler_;
  ngtcp2_conn* conn_ = nullptr;
  bool server_ = false;
  // path_ holds pointers to these two members, so they must live as long as the connection uses
  // the path.
  sockaddr_in6 local_addr_{};
  sockaddr_in6 remote_addr_{};
  ngtcp2_path path_{};
  // Set once, by fail_from, and empty while no fatal result has been seen.
  std::optional<CloseInfo> close_;
};

// Creates the connection and ties it to the TLS session. initial must not be null for a server; a
// client passes null and it is not read. Settings stay local to this side, while the transport
// parameters are sent to the peer.
support::Status Core::init(bool server, const InitialHeader* initial, Nanos now) {
  server_ = server;
  // The ends mirror each other: the client is host 1 on port 1 and the server host 2 on port 2, so
  // each side's remote is the other's local.
  local_addr_ = virtual_addr(server ? 2 : 1, server ? 2 : 1);
  remote_addr_ = virtual_addr(server ? 1 : 2, server ? 1 : 2);
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_), sizeof local_addr_};
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr_), sizeof remote_addr_};

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  // The configuration counts in milliseconds and ngtcp2 in nanoseconds, so a setting of 10 becomes
  // 10,000,000.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(config_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings.initial_rtt = static_cast<ngtcp2_duration>(config_.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = std::max(config_.udp_payload_size, config_.max_udp_payload_size);
  // ngtcp2 would probe its one virtual path; the path layer probes each
  // real path instead. Without shaping ngtcp2 fills at most the buffer it
  // is given, which is the size the chosen path proved (lost frames go
  // out again in new packets of whatever size the next write allows).
  settings.no_pmtud = 1;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Auto-tuning may grow the windows up to eight times their start.
  settings.max_stream_window = config_.stream_receive_window * 8;
  // Equal to the window announced at the start, so auto-tuning has no room to grow the
  // connection's window, only those of the streams.
  settings.max_window = config_.receive_window;
  settings.rand_ctx.native_handle = nullptr;
  if (support::log::enabled(support::log::Level::Trace, "varrow::quic::ngtcp2")) {
    settings.log_printf = ngtcp2_log;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
  params.initial_max_stream_data_uni = config_.stream_receive_window;
  // The value is sent as a QUIC variable-length integer, which cannot hold more than 2^62 - 1.
  params.initial_max_data = std::min<std::uint64_t>(config_.receive_window, NGTCP2_MAX_VARINT);
  params.initial_max_streams_bidi = config_.max_concurrent_bidi_streams;
  // One more for the path layer's control stream.
  params.initial_max_streams_uni = config_.max_concurrent_uni_streams + 1;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 8;
  params.max_udp_payload_size =
      std::max({kReceivablePayload, config_.udp_payload_size, config_.max_udp_payload_size});
  // Announcing 0 tells the peer not to send datagrams at all.
  params.max_datagram_frame_size = config_.datagram_receive_buffer > 0 ? 65535 : 0;
  params.disable_active_migration = 1;

  // This id has kCidLength bytes. Short headers do not state the id's length, so decode_ids relies
  // on every id this side issues having that size.
  ngtcp2_cid scid = to_ngtcp2(Cid::random());
  auto cb = callbacks(server);
  int rc;
  if (server && initial->original_dcid) {
    // The Initial carried our Retry token: the address is validated, and
    // the client checks both ids in our transport parameters.
    params.original_dcid = to_ngtcp2(*initial->original_dcid);
    params.retry_scid = to_ngtcp2(initial->dcid);
    params.retry_scid_present = 1;
    settings.token.base = const_cast<std::uint8_t*>(initial->token.data());
    settings.token.len = initial->token.size();
  } else if (server) {
    params.original_dcid = to_ngtcp2(initial->dcid);
  }
  if (server) {
    // The client's source id is where the server sends its packets, so it is passed as the
    // destination.
    ngtcp2_cid client_scid = to_ngtcp2(initial->scid);
    rc = ngtcp2_conn_server_new(&conn_, &client_scid, &scid, &path_, initial->version, &cb, &settings, &params,
                                nullptr, this);
  } else {
    // A client does not know the server's id yet. It addresses its first Initial to a random one,
    // and the server answers with its own.
    ngtcp2_cid dcid = to_ngtcp2(Cid::random());
    rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                this);
  }
  if (rc != 0) return support::fail(ngtcp2_error("creating the QUIC connection failed", rc));
  if (config_.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(config_.keep_alive_interval->count()) *
                                                  NGTCP2_MILLISECONDS);
  }
  // Must be in place before the first packet is read or written, since the crypto callbacks look
  // up the connection through it.
  auto* ref = tls_->conn_ref();
  ref->get_conn = &Core::get_conn;
  ref->user_data = this;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  return {};
}

}  // namespace

Cid Cid::from(std::span<const std::uint8_t> b) {
  Cid c;
  // 20 bytes is the longest id QUIC version 1 allows; longer input is cut, so len never exceeds
  // that.
  c.len = static_cast<std::uint8_t>(std::min<std::size_t>(b.size(), 20));
  std::copy_n(b.begin(), c.len, c.data.begin());
  return c;
}

Cid Cid::random() {
  Cid c;
  c.len = kCidLength;
  randombytes_buf(c.data.data(), kCidLength);
  // Keeps generated ids off the path layer's prefix byte by replacing such a first byte; the other
  // bytes stay random.
  if (c.data[0] == kPathLayerPrefix) c.data[0] = 0x7f;
  return c;
}

std::size_t CidHash::operator()(const Cid& c) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Mixes in only the first len bytes, so leftover bytes behind a short id do not influence the
  // hash.
  for (std::size_t i = 0; i < c.len; ++i) h = (h ^ c.data[i]) * 1099511628211ull;
  return h;
}

std::optional<PacketIds> decode_ids(std::span<const std::uint8_t> datagram) {
  ngtcp2_version_cid vc;
  int rc = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  // A version negotiation result still comes with decoded ids, so the caller can answer a peer
  // that speaks an unsupported version. Other errors mean the ids cannot be used.
  if (rc != 0 && rc != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketIds ids;
  ids.long_header = (datagram[0] & 0x80) != 0;
  ids.version = vc.version;
  ids.dcid = Cid::from({vc.dcid, vc.dcidlen});
  // Short headers carry no source id, so ids.scid keeps its default for them.
  if (vc.scid) ids.scid = Cid::from({vc.scid, vc.scidlen});
  return ids;
}

std::optional<InitialHeader> accept_initial(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return std::nullopt;
  InitialHeader h;
  h.dcid = to_cid(hd.dcid);
  h.scid = to_cid(hd.scid);
  h.version = hd.version;
  // The token points into the datagram and is copied so the header can outlive it. original_dcid
  // is not filled in here; init() treats the Initial as following a Retry only when it is set.
  if (hd.token.len) h.token.assign(hd.token.base, hd.token.base + hd.token.len);
  return h;
}

support::Result<std::size_t> write_retry(std::span<std::uint8_t> out, const InitialHeader& initial,
                                         const Cid& retry_scid, std::span<const std::uint8_t> token) {
  // The Retry goes back to the client's source id. The destination the client first used only
  // feeds the integrity tag, which lets the client check that the Retry answers its own Initial.
  const ngtcp2_cid dcid = to_ngtcp2(initial.scid), scid = to_ngtcp2(retry_scid), odcid = to_ngtcp2(initial.dcid);
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), initial.version, &dcid, &scid, &odcid, token.data(),
                                     token.size());
  if (n < 0) return support::fail("writing a Retry packet failed");
  return static_cast<std::size_t>(n);
}

support::Result<std::unique_ptr<QuicCore>> QuicCore::client(const QuicTransportConfig& config,
                                                            std::unique_ptr<tls::Session> tls,
                                                            const tls::Blake3HmacKey& reset_key,
                                                            CoreHandler& handler, Nanos now) {
  auto core = std::make_unique<Core>(config, std::move(tls), reset_key, handler);
  // Creation is split in two because init() registers the object's address with ngtcp2, so the
  // object must already be in its final place on the heap.
  QIV_TRY_VOID(core->init(false, nullptr, now));
  return std::unique_ptr<QuicCore>(std::move(core));
}

support::Result<std::unique_ptr<QuicCore>> QuicCore::server(const QuicTransportConfig& config,
                                                            std::unique_ptr<tls::Session> tls,
                                                            const tls::Blake3HmacKey& reset_key,
                                                            const InitialHeader& initial, CoreHandler& handler,
                                                            Nanos now) {
  auto core = std::make_unique<Core>(config, std::move(tls), reset_key, handler);
  QIV_TRY_VOID(core->init(true, &initial, now));
  return std::unique_ptr<QuicCore>(std::move(core));
}

Nanos now_nanos() {
  // A steady clock does not go backwards, unlike wall time. Times passed to a core must come from
  // this same clock, as ngtcp2 compares them with the initial timestamp given in init().
  return static_cast<Nanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace varrow::quic::detail
