/*
 * Runs one QUIC connection as a state machine without sockets or threads: its owner passes in
 * datagrams and the time, and takes out packets and the next deadline. `core_` handles QUIC and
 * calls back into the `on_*` methods, which fill the stream and datagram buffers, while `paths_`
 * handles path packets and picks the destination. Application writes land in a stream's buffer and
 * queue its id on `ready_`, which `write_into` drains. Closing moves from `close_` to `drained_`,
 * after which input and output do nothing. `generation_` rises on changes a waiting caller may
 * care about. Nothing here locks, so calls must not overlap.
 */
#include "varrow/quic/connection_core.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "support/log.h"
#include "varrow/tls/session.h"

namespace varrow::quic {

namespace {

constexpr std::string_view kTarget = "varrow::quic::conn";
// Upper size of one send chunk. A write of 150,000 bytes to a stream with an empty buffer makes
// chunks of 65,536, 65,536 and 18,928 bytes.
constexpr std::size_t kChunk = 64 * 1024;

// The two low bits of a QUIC stream id give its type: bit 0 is set for a server's stream, bit 1
// for a unidirectional one. So 2 is the client's first unidirectional stream and 3 the server's.
bool is_uni(std::int64_t id) { return (id & 0x2) != 0; }

}  // namespace

// Leaves `core_` null: the QUIC core is given this object to call back into, so `client` and
// `server` make it afterwards, once the object has its final address.
ConnectionCore::ConnectionCore(const QuicTransportConfig& config, Side side, Nanos now, const NetworkPath& first)
    : config_(config), side_(side), paths_(std::make_unique<PathLayer>(side == Side::Client, config, first, now)),
      now_(now) {}

ConnectionCore::~ConnectionCore() = default;

support::Result<std::unique_ptr<ConnectionCore>> ConnectionCore::client(
    const QuicTransportConfig& config, const tls::ClientConfig& tls, std::string_view server_name,
    const NetworkPath& path, const tls::Blake3HmacKey& reset_key, Nanos now) {
  QIV_TRY(auto session, tls::Session::client(tls, server_name));
  std::unique_ptr<ConnectionCore> c(new ConnectionCore(config, Side::Client, now, path));
  // A failure here returns the error and frees the half-made connection, so a caller never gets
  // one without a core.
  QIV_TRY(c->core_, detail::QuicCore::client(config, std::move(session), reset_key, *c, now));
  c->control_in_id_ = 3;  // the server's first unidirectional stream
  return c;
}

support::Result<std::unique_ptr<ConnectionCore>> ConnectionCore::server(
    const QuicTransportConfig& config, const tls::ServerConfig& tls, const detail::InitialHeader& initial,
    const NetworkPath& from, const tls::Blake3HmacKey& reset_key, Nanos now) {
  QIV_TRY(auto session, tls::Session::server(tls));
  std::unique_ptr<ConnectionCore> c(new ConnectionCore(config, Side::Server, now, from));
  QIV_TRY(c->core_, detail::QuicCore::server(config, std::move(session), reset_key, initial, *c, now));
  c->control_in_id_ = 2;  // the client's first unidirectional stream
  return c;
}

// The id stays hidden until the connection is established, even if TLS already knows it.
std::optional<EndpointId> ConnectionCore::peer_id() const {
  return established_ ? core_->tls().peer_id() : std::nullopt;
}
std::string ConnectionCore::alpn() const { return core_->tls().alpn(); }
bool ConnectionCore::resumed() const { return core_->tls().resumed(); }
std::size_t ConnectionCore::max_datagram_size() const { return core_->max_datagram_payload(); }

// -- input

void ConnectionCore::receive(const NetworkPath& from, std::span<const std::uint8_t> datagram, bool ecn_ce, Nanos now) {
  // Kept for the callbacks that run inside `read_packet` and get no time of their own, such as
  // `on_stream_data` and `on_handshake_completed`.
  now_ = now;
  if (drained_) return;
  if (wire::is_path_packet(datagram)) {
    // Path packets carry no QUIC, so they skip the core; once the connection is closing they are
    // ignored and do not trigger another close packet.
    if (!close_) paths_->on_path_packet(from, datagram, now);
    return;
  }
  if (close_) {
    // In the closing period every packet gets our close again; a draining
    // connection stays silent.
    if (!draining_ && !close_packet_.empty()) close_resend_ = true;
    return;
  }
  // The packet that completes the handshake is still part of it: the
  // server's first answer often carries its whole flight, and where it
  // came from is where the server is.
  const bool was_done = handshake_done_;
  // The `on_*` callbacks run inside this call. One of them can close the connection (a bad control
  // frame does), which is why `close_` is looked at again below although it was empty above.
  auto st = core_->read_packet(datagram, ecn_ce, now);
  if (!st) {
    after_failure(now);
    return;
  }
  // The control stream's frames are read as they arrive: give their credit
  // back at once, outside ngtcp2's callbacks.
  if (control_credit_ > 0) {
    if (!close_) core_->consumed(control_in_id_, control_credit_);
    control_credit_ = 0;
  }
  // Reached only when the core reported no failure, so a packet that broke the connection is never
  // counted for the path it came by.
  paths_->on_quic_packet(from, datagram.size(), was_done, now);
  // The packet may have made the path layer want to answer; its frames are queued now and leave
  // with the next `write_into`.
  flush_control();
}

// Turns the core's reason for failing into a closing state. Without a reason the connection stays
// open. A timeout ends it at once, a close by the peer, a reset or a version mismatch is waited
// out in silence, and anything else is a local error the peer is told about.
void ConnectionCore::after_failure(Nanos now) {
  const auto& info = core_->close_info();
  if (!info) return;
  if (info->kind == ConnectionError::TimedOut) {
    enter_closed(*info, false, now);
    // Set after `enter_closed`, so that `next_expiry` no longer reports the closing deadline and
    // the owner can let go at once.
    drained_ = true;
  } else if (info->remote || info->kind == ConnectionError::Reset || info->kind == ConnectionError::VersionMismatch) {
    draining_ = true;
    enter_closed(*info, false, now);
  } else {
    enter_closed(*info, true, now);
  }
}

// The single way into the closed state; the first reason wins and later calls change nothing. The
// state then lasts three probe timeouts, so with one of 100 ms `on_expiry` drains the connection
// 300 ms from now.
void ConnectionCore::enter_closed(const CloseInfo& info, bool send_close, Nanos now) {
  if (close_) return;
  close_ = info;
  paths_->set_closed();
  ++generation_;
  close_deadline_ = now + 3 * core_->pto();
  if (send_close) {
    // Any path may carry it again.
    close_packet_.resize(std::min(config_.udp_payload_size, core_->max_udp_payload()));
    // The close packet is built once and kept: each later answer is only a copy of these bytes.
    auto n = core_->write_close(close_packet_, info, now);
    if (n && *n > 0) {
      close_packet_.resize(*n);
      close_resend_ = true;
    } else {
      // With no packet to send, `write_into` stays silent through the closing period, and
      // `abandon` drains at once.
      close_packet_.clear();
    }
  }
  QIV_DEBUG(kTarget, "connection closed: {}", info.to_error());
}

// -- output

std::size_t ConnectionCore::fill_stream_vecs(Stream& s, std::span<std::span<const std::uint8_t>> vecs) const {
  std::size_t n = 0;
  for (auto& c : s.send) {
    if (n == vecs.size()) break;
    const std::uint64_t end = c.offset + c.data.size();
    if (end <= s.sent) continue;
    // Chunks already sent stay in the list until acknowledged, so the unsent part can begin inside
    // one. With chunks at offsets 0 and 65,536 and `sent` at 70,000, the first is passed over and
    // the second is entered 4,464 bytes in.
    const std::size_t skip = s.sent > c.offset ? static_cast<std::size_t>(s.sent - c.offset) : 0;
    // The spans point into the chunk itself, with no copy, so its bytes must not move while QUIC
    // may still read them.
    vecs[n++] = std::span<const std::uint8_t>(c.data).subspan(skip);
  }
  return n;
}

// Builds the next batch for one destination: the close packet if closing, else one path packet,
// else as many QUIC packets as the limits allow. An empty result means nothing can go out now.
// With `charge_pacer` false the pacer is left alone, and the caller can charge it once for several
// batches through the method of that name.
std::optional<Transmit> ConnectionCore::write_into(std::span<std::uint8_t> buf, std::size_t max_segments, Nanos now,
                                                   bool charge_pacer) {
  now_ = now;
  if (drained_) return std::nullopt;
  if (close_) {
    // One close answer goes out per request: `receive` sets the flag again when another packet
    // arrives.
    if (draining_ || !close_resend_ || close_packet_.empty() || buf.size() < close_packet_.size()) return std::nullopt;
    close_resend_ = false;
    std::memcpy(buf.data(), close_packet_.data(), close_packet_.size());
    // An abandoned connection does not wait out the closing period: it is done as soon as its one
    // close packet is handed over.
    if (abandoned_) {
      drained_ = true;
      ++generation_;
    }
    return Transmit{paths_->quic_destination(), close_packet_.size(), close_packet_.size()};
  }
  if (auto pkt = paths_->poll_packet(core_->peer_cid(), now)) {
    if (pkt->bytes.size() <= buf.size()) {
      std::memcpy(buf.data(), pkt->bytes.data(), pkt->bytes.size());
      return Transmit{pkt->path, pkt->bytes.size(), pkt->bytes.size()};
    }
  }
  flush_control();

  // No packet larger than the chosen path proved it carries.
  const std::size_t seg = std::min(core_->max_udp_payload(), paths_->quic_payload_size());
  // A quantum smaller than one packet still lets one go, or sending could stall.
  const std::size_t quantum = std::max<std::size_t>(1, core_->send_quantum() / seg);
  // The tightest limit wins. With 1,200-byte segments, a 65,536-byte buffer holds 54, and a
  // quantum of 12,000 allows 10, so at most 10 are built even if `max_segments` is 64. A buffer
  // too small for one segment gives 0 and skips the loop.
  const std::size_t limit = std::min({max_segments, buf.size() / seg, quantum});
  std::size_t count = 0, total = 0;
  std::span<const std::uint8_t> vecs_store[16];
  while (count < limit) {
    auto out = buf.subspan(total, seg);
    std::size_t packet = 0;
    bool finished_packet = false;
    // One packet can take several calls to the core, each adding a datagram or a piece of a
    // stream, until the core returns a finished packet or has nothing to send.
    while (!finished_packet) {
      // Datagrams go before stream data, but not until the handshake is done.
      if (!dgram_out_.empty() && handshake_done_) {
        bool accepted = false;
        auto r = core_->write_datagram(out, dgram_out_.front(), true, accepted, now);
        if (!r) {
          after_failure(now);
          return std::nullopt;
        }
        if (accepted) {
          dgram_out_bytes_ -= dgram_out_.front().size();
          dgram_out_.pop_front();
          ++generation_;
        }
        if (*r > 0) {
          packet = *r;
          finished_packet = true;
          break;
        }
        // A datagram the core did not take stays at the front for a later call, and the batch ends
        // with the packets already built.
        if (!accepted) {
          // Too big for any packet: drop it rather than block the queue.
          if (dgram_out_.front().size() > core_->max_datagram_payload()) {
            dgram_out_bytes_ -= dgram_out_.front().size();
            dgram_out_.pop_front();
          }
          break;
        }
        continue;
      }
      Stream* s = nullptr;
      // Entries in `ready_` go stale when a stream is blocked, shut, emptied or forgotten, and are
      // weeded out here rather than where that happens. The loop stops with the usable stream
      // still at the front.
      while (!ready_.empty()) {
        s = stream(ready_.front());
        if (s && !s->blocked && !s->write_closed && (s->sent < s->written || (s->fin_queued && !s->fin_sent))) break;
        const std::int64_t done = ready_.front();
        ready_.pop_front();
        if (s) {
          // Must be cleared first: `maybe_forget` keeps any stream that is still marked as queued.
          s->in_ready = false;
          maybe_forget(done);  // it may have closed while it waited here
        }
        // `maybe_forget` may have erased the stream, so the pointer must not outlive this pass.
        s = nullptr;
      }
      std::size_t nvec = s ? fill_stream_vecs(*s, vecs_store) : 0;
      const bool fin = s && s->fin_queued;
      // Stream -1 means no stream data: the core can still send acknowledgements, handshake data
      // and retransmissions when nothing is ready.
      auto r = core_->write_stream(out, s ? s->id : -1, std::span(vecs_store, nvec), fin, s != nullptr, now);
      if (!r) {
        after_failure(now);
        return std::nullopt;
      }
      if (s && r->consumed) {
        // Bytes count as sent once placed in a packet, even one still being filled. The end counts
        // only with the last byte: if 1,100 of 5,000 written bytes were taken, `fin_sent` stays
        // false.
        s->sent += *r->consumed;
        if (fin && s->sent == s->written) s->fin_sent = true;
      }
      switch (r->stop) {
        case detail::StreamWrite::Stop::Blocked:
          // Flow control holds this stream. The next pass drops it from `ready_`, and
          // `on_stream_credit` puts it back.
          s->blocked = true;
          continue;
        case detail::StreamWrite::Stop::ShutWrite:
          // The peer sent STOP_SENDING; its code arrives with the close.
          s->write_closed = true;
          s->peer_stopped = true;
          ++generation_;
          continue;
        case detail::StreamWrite::Stop::WriteMore:
          // The packet has room for more: rotate to the next stream.
          if (s && !ready_.empty()) {
            // The front entry is this stream, as the search above stopped on it. A stream that
            // filled a packet keeps its place instead; only leftover room passes the turn on.
            ready_.pop_front();
            if (s->sent < s->written || (s->fin_queued && !s->fin_sent)) {
              ready_.push_back(s->id);
            } else {
              s->in_ready = false;
              maybe_forget(s->id);
            }
          }
          continue;
        case detail::StreamWrite::Stop::None: break;
      }
      packet = r->packet;
      finished_packet = true;
      if (s && r->consumed) ++generation_;  // buffer room freed for writers later, on ack
    }
    if (packet == 0) break;
    ++count;
    total += packet;
    if (packet < seg) break;  // a short packet ends a segmented batch
  }
  if (total == 0) return std::nullopt;
  if (charge_pacer) core_->update_tx_time(now);
  paths_->on_quic_sent(count, total);
  // Every segment but the last is exactly `seg` long, which lets the receiver of this result split
  // the buffer: packets of 1,200, 1,200 and 700 bytes give a total of 3,100 with a segment size of
  // 1,200.
  return Transmit{paths_->quic_destination(), total, seg};
}

void ConnectionCore::charge_pacer(Nanos now) {
  if (!drained_ && !close_) core_->update_tx_time(now);
}

Nanos ConnectionCore::next_expiry() const {
  // The largest value stands for no deadline at all.
  if (drained_) return ~Nanos{0};
  if (close_) return close_deadline_;
  return std::min(core_->expiry(), paths_->next_expiry());
}

void ConnectionCore::on_expiry(Nanos now) {
  now_ = now;
  if (drained_) return;
  if (close_) {
    if (now >= close_deadline_) {
      drained_ = true;
      ++generation_;
    }
    return;
  }
  // The path layer and the core keep separate timers, and one wake-up may be due for either or
  // both, so each is checked on its own.
  if (paths_->next_expiry() <= now) paths_->on_expiry(now);
  if (core_->expiry() <= now) {
    // The core does not say which timer fired; a count that grew across `handle_expiry`, say from
    // 0 to 1, shows it was a probe timeout.
    const std::size_t ptos = core_->stats().pto_count;
    if (!core_->handle_expiry(now)) {
      after_failure(now);
    } else if (core_->stats().pto_count > ptos) {
      // Nothing acknowledged for a probe timeout: the path may have stopped
      // carrying its packets' size.
      paths_->on_quic_probe_timeout(now);
    }
  }
  ++generation_;
}

// -- handshake

void ConnectionCore::on_handshake_completed() {
  handshake_done_ = true;
  // Keys for the path layer's own packets, one per direction.
  std::array<std::uint8_t, 64> keys;
  // Both ends export the same 64 bytes from TLS and split them alike: the first 32 for client to
  // server, the last 32 for server to client. If the export fails, the path layer gets no keys.
  if (core_->tls().export_keying_material(wire::kExporterLabel, keys)) {
    wire::Key c2s, s2c;
    std::memcpy(c2s.data(), keys.data(), 32);
    std::memcpy(s2c.data(), keys.data() + 32, 32);
    paths_->set_keys(c2s, s2c);
    sodium_memzero(keys.data(), keys.size());
  }
  // Opened straight through the core, because `open_stream` refuses until the connection is
  // established. That also makes it this side's first unidirectional stream, the id the peer holds
  // as its `control_in_id_`.
  auto id = core_->open_stream(false);
  if (id) {
    control_out_id_ = *id;
    // Hidden streams are refused by the application's read and write calls, left out of the counts
    // and never forgotten.
    ensure_stream(*id).hidden = true;
  }
  paths_->start(now_);
  // A server completes on the client's last handshake message, so both ends are done. A client
  // completes before it knows that the server has, and waits for the confirmation.
  if (side_ == Side::Server) establish();
}

void ConnectionCore::on_handshake_confirmed() {
  if (side_ == Side::Client) establish();
}

void ConnectionCore::establish() {
  if (established_) return;
  established_ = true;
  ++generation_;
  // The peer has its path-layer keys now: probes get answers.
  paths_->set_payload_limit(core_->max_udp_payload(), now_);
  // Streams the peer opened early (0-RTT) become visible only now.
  for (auto& [id, s] : streams_) {
    // The control stream and streams of our own are not for `accept_stream`.
    if (s.hidden || core_->is_local_stream(id)) continue;
    (is_uni(id) ? incoming_uni_ : incoming_bidi_).push_back(id);
  }
}

void ConnectionCore::flush_control() {
  auto frames = paths_->take_control();
  if (!frames.empty()) control_pending_.insert(control_pending_.end(), frames.begin(), frames.end());
  // Frames made before the control stream exists wait in `control_pending_` for a later flush.
  if (control_pending_.empty() || control_out_id_ < 0) return;
  auto& s = ensure_stream(control_out_id_);
  Chunk c{s.written, std::move(control_pending_)};
  control_pending_.clear();
  // Control bytes are appended directly, so the `send_window` and `send_ahead` limits in
  // `stream_write` do not hold them back.
  s.written += c.data.size();
  s.send.push_back(std::move(c));
  // Control frames go ahead of application data.
  if (!s.in_ready) {
    ready_.push_front(s.id);
    s.in_ready = true;
  }
}

void ConnectionCore::feed_control(std::span<const std::uint8_t> data, Nanos now) {
  // Data arrives cut at arbitrary points. The reader keeps an unfinished frame until more comes,
  // so the loop below ends in one of two ways: no whole frame left, or an error that closes the
  // connection.
  control_reader_.feed(data);
  for (;;) {
    auto f = control_reader_.next();
    if (!f) {
      CloseInfo info{ConnectionError::TransportError, 0x0a, "malformed path-layer control frame", false, false};
      enter_closed(info, true, now);
      return;
    }
    if (!*f) return;
    if (auto st = paths_->on_control(**f, now); !st) {
      CloseInfo info{ConnectionError::TransportError, 0x0a, st.error().message(), false, false};
      enter_closed(info, true, now);
      return;
    }
  }
}

// -- streams

ConnectionCore::Stream* ConnectionCore::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}
const ConnectionCore::Stream* ConnectionCore::stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}
// Finds or makes the stream and moves on the next unseen id of its type. Id 9 is type 1 (9 & 3),
// so that slot becomes at least 13; taking the maximum keeps a lower id from moving it back.
ConnectionCore::Stream& ConnectionCore::ensure_stream(std::int64_t id) {
  auto& s = streams_[id];
  s.id = id;
  auto& next = next_ids_[static_cast<std::size_t>(id & 3)];
  next = std::max(next, id + 4);
  return s;
}

// Tells a stream that was erased from one never seen. With the slot for type 1 at 13, a missing id
// 5 is forgotten, while 13 is simply unknown.
bool ConnectionCore::forgotten(std::int64_t id) const {
  return id >= 0 && id < next_ids_[static_cast<std::size_t>(id & 3)] && !streams_.contains(id);
}

// `in_ready` mirrors membership of `ready_`, so an id is queued at most once.
void ConnectionCore::mark_ready(Stream& s) {
  if (s.in_ready) return;
  s.in_ready = true;
  ready_.push_back(s.id);
}

void ConnectionCore::on_stream_open(std::int64_t id) {
  auto& s = ensure_stream(id);
  if (id == control_in_id_) {
    s.hidden = true;
    return;
  }
  ++generation_;
  // Before that, the stream is only stored; `establish` queues it later.
  if (established_) (is_uni(id) ? incoming_uni_ : incoming_bidi_).push_back(id);
}

void ConnectionCore::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin, bool) {
  if (id == control_in_id_) {
    control_credit_ += data.size();
    feed_control(data, now_);
    return;
  }
  // ngtcp2 names a peer's stream in on_stream_open before anything
  // arrives on it, so one not held was forgotten.
  if (forgotten(id)) return;
  auto& s = ensure_stream(id);
  if (!data.empty()) s.recv.emplace_back(data.begin(), data.end());
  if (fin) s.fin_received = true;
  ++generation_;
  // The application may have read all before the end came.
  if (fin) maybe_forget(id);
}

void ConnectionCore::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  Stream* s = stream(id);
  if (!s) return;
  // A chunk is released only when all of it is acknowledged: one covering bytes 0 to 65,536 stays
  // whole while `acked` is 60,000. Each release gives `stream_write` room again.
  s->acked = std::max(s->acked, offset + length);
  while (!s->send.empty() && s->send.front().offset + s->send.front().data.size() <= s->acked) s->send.pop_front();
  ++generation_;
}

void ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (forgotten(id)) return;
  // Only the code is stored. Data still buffered is not handed out afterwards, as `stream_read`
  // looks at the code first.
  ensure_stream(id).reset_code = code;
  ++generation_;
}

void ConnectionCore::on_stop_sending(std::int64_t, std::uint64_t) {
  // ngtcp2 reports our own STOP_SENDING here; the peer's is learnt from the
  // next write and the stream's close code.
  ++generation_;
}

void ConnectionCore::on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) {
  Stream* s = stream(id);
  if (!s) return;
  s->closed = true;
  // A peer's STOP_SENDING shows up as the close code of a stream whose
  // writing side had not finished.
  if (code && (s->peer_stopped || (!s->fin_sent && !s->write_closed && !s->reset_code))) s->stop_code = code;
  if (!core_->is_local_stream(id)) credit_peer(*s);
  ++generation_;
  maybe_forget(id);
}

// Lets the peer open one more stream in place of this one. Both `on_stream_close` and
// `maybe_forget` can get here for the same stream, and the flag keeps the allowance from growing
// twice.
void ConnectionCore::credit_peer(Stream& s) {
  if (s.credited || s.hidden) return;
  s.credited = true;
  core_->extend_remote_streams(!is_uni(s.id));
}

bool ConnectionCore::finished(const Stream& s) const {
  if (!s.closed || s.hidden) return false;
  // Its sending side is done since QUIC closed the stream; a stream of
  // ours for sending only has no reading side.
  if (is_uni(s.id) && core_->is_local_stream(s.id)) return true;
  if (s.read_done) return true;
  // Only the end is left unread: an answer that stops after the last
  // message it expects would never read it, and would only learn that the
  // stream ended.
  return s.handed && s.fin_received && s.recv.empty() && !s.reset_code;
}

// Erases the stream once neither side needs it. Pointers to it may dangle afterwards, so callers
// make this their last use of the stream.
void ConnectionCore::maybe_forget(std::int64_t id) {
  Stream* s = stream(id);
  if (!s || s->hidden) return;
  // ngtcp2 never reports a peer's unidirectional stream closed, even once
  // its end was read: count it done here once nothing of it is left to
  // read, or the peer runs out of streams.
  if (is_uni(id) && !core_->is_local_stream(id) && !s->closed && s->fin_received && s->recv.empty() &&
      !s->reset_code && (s->handed || s->read_done)) {
    credit_peer(*s);
    s->closed = true;
  }
  // A queued stream is kept until `write_into` takes it off `ready_` and asks again.
  if (s->in_ready || !finished(*s)) return;
  if (s->stop_code) return;  // the writer may still ask for the code
  streams_.erase(id);
}

void ConnectionCore::on_stream_credit(std::int64_t id) {
  if (Stream* s = stream(id); s && s->blocked) {
    s->blocked = false;
    mark_ready(*s);
  }
  ++generation_;
}

support::Result<std::int64_t> ConnectionCore::open_stream(bool bidi) {
  if (close_) return support::fail(close_->to_error());
  if (!established_) return support::fail(StreamError::Closed);
  QIV_TRY(auto id, core_->open_stream(bidi));
  // A stream of our own belongs to the application from the start, with no `accept_stream` to mark
  // it.
  ensure_stream(id).handed = true;
  return id;
}

std::optional<std::int64_t> ConnectionCore::accept_stream(bool bidi) {
  auto& q = bidi ? incoming_bidi_ : incoming_uni_;
  if (q.empty()) return std::nullopt;
  auto id = q.front();
  q.pop_front();
  // Until this mark is set, a peer's stream that ended without data is kept, so that it can still
  // be accepted.
  if (Stream* s = stream(id)) s->handed = true;
  return id;
}

support::Result<std::size_t> ConnectionCore::stream_write(std::int64_t id, std::span<const std::uint8_t> data) {
  if (close_) return support::fail(close_->to_error());
  Stream* s = stream(id);
  // A peer's unidirectional stream can only be read.
  if (!s || s->hidden || (!core_->is_local_stream(id) && is_uni(id))) return support::fail(StreamError::UnknownStream);
  if (s->stop_code || s->peer_stopped) return support::fail(StreamError::Stopped);
  if (s->write_closed || s->fin_queued) return support::fail(StreamError::Closed);
  const std::uint64_t buffered = s->written - s->acked;
  const std::uint64_t waiting = s->written - s->sent;
  if (buffered >= config_.send_window || waiting >= config_.send_ahead) return 0;
  // Both limits apply. With the defaults and 3,000,000 bytes written, 2,500,000 sent and 1,000,000
  // acknowledged, the window leaves 8,000,000 and the send-ahead 548,576, so a write of 1,000,000
  // takes 548,576. A result of 0 means full, not failed.
  std::size_t n = std::min<std::uint64_t>({data.size(), config_.send_window - buffered, config_.send_ahead - waiting});
  std::size_t left = n;
  const std::uint8_t* p = data.data();
  while (left > 0) {
    // Append to the last chunk only while QUIC holds none of its bytes:
    // ngtcp2 keeps pointers into sent data until it is acknowledged.
    if (!s->send.empty() && s->send.back().offset >= s->sent && s->send.back().data.size() < kChunk) {
      auto& c = s->send.back();
      std::size_t take = std::min(left, kChunk - c.data.size());
      c.data.insert(c.data.end(), p, p + take);
      p += take, left -= take;
      s->written += take;
      continue;
    }
    Chunk c{s->written, {}};
    // A small write still reserves 4,096 bytes, so small writes that follow can be appended
    // without growing the chunk each time.
    c.data.reserve(std::min(kChunk, std::max<std::size_t>(left, 4096)));
    std::size_t take = std::min(left, kChunk);
    c.data.insert(c.data.end(), p, p + take);
    p += take, left -= take;
    s->written += take;
    s->send.push_back(std::move(c));
  }
  if (n > 0) mark_ready(*s);
  return n;
}

support::Status ConnectionCore::stream_finish(std::int64_t id) {
  Stream* s = stream(id);
  if (!s || s->hidden) return support::fail(StreamError::UnknownStream);
  if (s->write_closed) return support::fail(StreamError::Closed);
  s->fin_queued = true;
  // Needed even with no bytes waiting: `write_into` treats an unsent end as something to send.
  mark_ready(*s);
  return {};
}

support::Result<StreamRead> ConnectionCore::stream_read(std::int64_t id, std::span<std::uint8_t> out) {
  Stream* s = stream(id);
  // Forgotten only once nothing but its end was left to read.
  if (!s && forgotten(id)) return StreamRead{0, true};
  if (!s || s->hidden) return support::fail(StreamError::UnknownStream);
  if (s->reset_code) return support::fail(StreamError::Reset);
  // Nothing reaches the application before the peer's key was checked.
  if (!established_) return StreamRead{0, false};
  std::size_t n = 0;
  while (n < out.size() && !s->recv.empty()) {
    auto& front = s->recv.front();
    // `recv_pos` marks how far the front buffer was read. With buffers of 1,000 and 500 bytes, a
    // read of 1,200 takes the first whole and 200 of the second, leaving `recv_pos` at 200.
    std::size_t take = std::min(out.size() - n, front.size() - s->recv_pos);
    std::memcpy(out.data() + n, front.data() + s->recv_pos, take);
    n += take;
    s->recv_pos += take;
    if (s->recv_pos == front.size()) {
      s->recv.pop_front();
      s->recv_pos = 0;
    }
  }
  // Credit goes back only for bytes the application took, so a slow reader holds the peer to the
  // receive window.
  if (n > 0 && !close_) core_->consumed(id, n);
  // What arrived before the close can still be read; the error comes only when no bytes are left
  // and the end never came.
  if (n == 0 && !s->fin_received && close_) return support::fail(close_->to_error());
  const StreamRead r{n, s->recv.empty() && s->fin_received};
  if (r.fin) {
    s->read_done = true;
    maybe_forget(id);
  }
  return r;
}

support::Status ConnectionCore::stream_reset(std::int64_t id, std::uint64_t code) {
  Stream* s = stream(id);
  if (!s || s->hidden) return support::fail(StreamError::UnknownStream);
  if (close_) return support::fail(close_->to_error());
  core_->reset_stream(id, code);
  s->write_closed = true;
  s->send.clear();
  return {};
}

support::Status ConnectionCore::stream_stop(std::int64_t id, std::uint64_t code) {
  Stream* s = stream(id);
  if (!s || s->hidden) return support::fail(StreamError::UnknownStream);
  if (close_) return support::fail(close_->to_error());
  core_->stop_sending(id, code);
  s->read_stopped = true;
  // Counts as read to the end, since the application wants no more, so the stream can be forgotten
  // without its end arriving.
  s->read_done = true;
  s->recv.clear();
  maybe_forget(id);
  return {};
}

// Includes peer streams that nobody has accepted yet, unlike `taken_streams`.
std::size_t ConnectionCore::open_streams() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) {
    if (!s.hidden && !finished(s)) ++n;
  }
  return n;
}

std::size_t ConnectionCore::taken_streams() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) {
    if (s.hidden || !s.handed || finished(s)) continue;
    // The application has ended both directions, so it no longer holds the stream even if QUIC has
    // not closed it.
    if (s.write_closed && s.read_done) continue;
    ++n;
  }
  return n;
}

bool ConnectionCore::stream_all_acked(std::int64_t id) const {
  const Stream* s = stream(id);
  if (!s) return true;  // forgotten: QUIC closed it, so nothing is left unacknowledged
  // The bytes must be acknowledged, but a queued end only has to be sent, or the stream closed.
  return s->acked >= s->written && (!s->fin_queued || s->closed || s->fin_sent);
}

std::optional<std::uint64_t> ConnectionCore::stream_stopped(std::int64_t id) const {
  const Stream* s = stream(id);
  return s ? s->stop_code : std::nullopt;
}
std::optional<std::uint64_t> ConnectionCore::stream_reset_code(std::int64_t id) const {
  const Stream* s = stream(id);
  return s ? s->reset_code : std::nullopt;
}

// -- datagrams

support::Status ConnectionCore::send_datagram(std::span<const std::uint8_t> data) {
  if (close_) return support::fail(close_->to_error());
  if (!established_ || core_->max_datagram_payload() == 0) return support::fail("the peer does not accept datagrams");
  if (data.size() > core_->max_datagram_payload()) return support::fail("datagram too large");
  // A full send buffer drops the oldest datagrams, as datagrams may be lost anyway.
  while (!dgram_out_.empty() && dgram_out_bytes_ + data.size() > config_.datagram_send_buffer) {
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_out_.pop_front();
  }
  dgram_out_.emplace_back(data.begin(), data.end());
  dgram_out_bytes_ += data.size();
  return {};
}

void ConnectionCore::on_datagram(std::span<const std::uint8_t> data) {
  // A server discards datagrams that come before its handshake is done. A client keeps them, and
  // `recv_datagram` holds them back until the connection is established.
  if (!established_ && side_ == Side::Server && !handshake_done_) return;
  while (!dgram_in_.empty() && dgram_in_bytes_ + data.size() > config_.datagram_receive_buffer) {
    // The oldest go first. The loop also stops on an empty queue, so a datagram larger than the
    // whole budget is still stored, alone.
    dgram_in_bytes_ -= dgram_in_.front().size();
    dgram_in_.pop_front();
  }
  dgram_in_.emplace_back(data.begin(), data.end());
  dgram_in_bytes_ += data.size();
  ++generation_;
}

std::optional<std::vector<std::uint8_t>> ConnectionCore::recv_datagram() {
  if (dgram_in_.empty() || !established_) return std::nullopt;
  auto d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  dgram_in_bytes_ -= d.size();
  return d;
}

// Only prepares the close: the owner still has to call `write_into` to send it and `on_expiry` to
// reach the drained state.
void ConnectionCore::close(std::uint64_t code, std::string_view reason, Nanos now) {
  if (close_) return;
  CloseInfo info{ConnectionError::LocallyClosed, code, std::string(reason), true, false};
  enter_closed(info, true, now);
}

// Closes without staying to answer late packets. On a connection already closed it does nothing,
// and the normal closing period runs on.
void ConnectionCore::abandon(std::uint64_t code, std::string_view reason, Nanos now) {
  if (close_) return;
  close(code, reason, now);
  abandoned_ = true;
  // `write_into` drains an abandoned connection as it sends the close packet; with none to send,
  // that would not happen, so it is done here.
  if (close_packet_.empty()) {
    drained_ = true;
    ++generation_;
  }
}

}  // namespace varrow::quic
