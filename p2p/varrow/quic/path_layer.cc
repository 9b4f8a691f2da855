/*
 * Runs extra network paths beside one QUIC connection and finds new ones by probing through NATs.
 * Datagrams enter through on_path_packet, control frames through on_control and the passing of
 * time through on_expiry; they update the shared path table and queue messages and events. The
 * caller drains those with poll_packet, poll_event and poll_nat_event, so nothing here touches a
 * socket. Packets and timers do nothing until set_keys has run, and paths opened before the peer's
 * hello wait for it. A closed path stays in the table until erase_closed runs, which keeps loops
 * over the table valid.
 */
#include "varrow/quic/path_layer.h"

#include <algorithm>

#include <sodium.h>

#include "support/log.h"

namespace varrow::quic {

namespace {

constexpr std::string_view kTarget = "varrow::quic::path";
constexpr Nanos kMs = 1'000'000;
// Used both for opening a path and for moving one. The wait doubles after each try: with a 40 ms
// round trip the base is 120 ms, the six waits are 120, 240, 480, 960, 1920 and 3840 ms, and the
// attempt ends 7560 ms after the first challenge.
constexpr int kChallengeTries = 6;
constexpr int kProbeRepeats = 3;
constexpr Nanos kProbeSpacing = 100 * kMs;
// Stands for no deadline: taking the minimum with a real time yields the real time, and a timer
// set to it does not come due.
constexpr Nanos kNever = ~Nanos{0};
constexpr int kSizeTries = 3;
constexpr Nanos kSec = 1000 * kMs;

wire::Token random_token() {
  wire::Token t;
  randombytes_buf(t.data(), t.size());
  return t;
}

}  // namespace

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// text. The return after it covers a value outside the enumeration.
std::string_view to_string(AbandonReason r) {
  switch (r) {
    case AbandonReason::Local: return "closed locally";
    case AbandonReason::Remote: return "closed by peer";
    case AbandonReason::IdleTimeout: return "idle timeout";
    case AbandonReason::ValidationFailed: return "validation failed";
    case AbandonReason::NotNegotiated: return "multipath not negotiated";
  }
  return "abandoned";
}

// Path 0 is the connection's own path: it starts Open, without a challenge, and with the
// configured payload size taken as proven. That also gives quic_path() something to choose before
// any other path exists.
PathLayer::PathLayer(bool is_client, const QuicTransportConfig& config, const NetworkPath& first_path, Nanos now)
    : is_client_(is_client),
      config_(config),
      probe_budget_(std::make_shared<ProbeBudget>(config.max_probes_per_second)),
      payload_limit_(config.udp_payload_size),
      fallback_(first_path) {
  Path p;
  set_proven(p, config_.udp_payload_size);
  p.id = 0;
  p.net = first_path;
  p.state = State::Open;
  p.status = PathStatus::Available;
  p.last_recv = now;
  p.idle_timeout = config.path_idle_timeout;
  paths_.emplace(0, p);
}

// Both ends pass the same two keys in the same order; the role decides which one seals and which
// one opens. Swapping the arguments on one side would make every packet fail to decode.
void PathLayer::set_keys(const wire::Key& c2s, const wire::Key& s2c) {
  send_key_ = is_client_ ? c2s : s2c;
  recv_key_ = is_client_ ? s2c : c2s;
  keys_set_ = true;
}

// Runs once; later calls return at once, since the peer treats a second hello as an error. The
// hello is written before the candidate list.
void PathLayer::start(Nanos now) {
  if (started_) return;
  started_ = true;
  wire::Hello h;
  // Clamped before the cast, because a plain cast would wrap: 70000 paths must be announced as
  // 65535, not as 4464.
  h.max_paths = static_cast<std::uint16_t>(std::min<std::uint32_t>(config_.max_concurrent_multipath_paths, 0xffff));
  h.max_candidates = static_cast<std::uint16_t>(std::min<std::uint32_t>(config_.max_nat_traversal_candidates, 0xff));
  wire::encode_frame(h, control_out_);
  if (!local_candidates_.empty()) send_candidates();
  // Path 0 gets its first RTT sample and its observed address at once.
  if (auto* p = find(0)) {
    // Only marks the ping as wanted. on_expiry sends it, and next_expiry returns 0 meanwhile so
    // that the caller comes back at once.
    p->ping_now = true;
    p->next_keepalive = now;
  }
}

std::size_t PathLayer::path_limit() const {
  // Until the peer's hello arrives only the local limit is known. Paths opened on that basis may
  // prove too many, and on_control then gives up the surplus.
  if (!peer_hello_) return config_.max_concurrent_multipath_paths;
  return std::min<std::size_t>(config_.max_concurrent_multipath_paths, peer_hello_->max_paths);
}

std::size_t PathLayer::live_paths() const {
  return std::count_if(paths_.begin(), paths_.end(), [](auto& kv) { return kv.second.state != State::Closed; });
}

PathLayer::Path* PathLayer::find(std::uint32_t id) {
  auto it = paths_.find(id);
  return it == paths_.end() || it->second.state == State::Closed ? nullptr : &it->second;
}
const PathLayer::Path* PathLayer::find(std::uint32_t id) const {
  auto it = paths_.find(id);
  return it == paths_.end() || it->second.state == State::Closed ? nullptr : &it->second;
}

// Matches Pending and Validating paths as well as Open ones, so a remote that is still being
// validated is not opened a second time by a probe. Only the remote address is compared, not the
// local one.
PathLayer::Path* PathLayer::find_open_by_remote(const UdpAddr& remote) {
  for (auto& [id, p] : paths_) {
    if (p.state != State::Closed && p.net.remote == remote) return &p;
  }
  return nullptr;
}

void PathLayer::push_packet(const NetworkPath& to, wire::Message m) { queued_.emplace_back(to, std::move(m)); }

// Stricter than find_open_by_remote: the path must be Open. poll_packet uses this to decide
// whether a server's packet counts against the amplification limit.
bool PathLayer::validated(const UdpAddr& remote) const {
  return std::any_of(paths_.begin(), paths_.end(),
                     [&](auto& kv) { return kv.second.state == State::Open && kv.second.net.remote == remote; });
}

// Returns the next queued packet that may be sent, sealing it at this moment. Messages queued
// before the keys are set stay in the queue. A packet over the amplification limit is dropped, not
// put back, and the loop goes on to the next one; a lost challenge, ping or probe is covered by
// its own repeat.
std::optional<OutPacket> PathLayer::poll_packet(const detail::Cid& peer_cid, Nanos now) {
  (void)now;
  if (!keys_set_) return std::nullopt;
  std::optional<OutPacket> found;
  while (!found && !queued_.empty()) {
    auto [to, msg] = std::move(queued_.front());
    queued_.pop_front();
    // The sequence number is used up even if the packet is then dropped. The receiver's window
    // accepts such gaps, while using a number twice would get the second packet refused as a
    // replay.
    wire::Packet p{peer_cid, ++send_seq_, std::move(msg)};
    OutPacket out{to, wire::encode(p, send_key_)};
    // The peer picks the addresses a server probes: toward one no path
    // has validated it gets a bounded multiple of what it sent, so it
    // cannot aim the server's traffic at someone else.
    if (!is_client_ && !validated(to.remote)) {
      // Checked on the sealed size, before the counter grows. With a factor of 3 and 1000 bytes
      // received, packets pass while their total stays at or below 3000 bytes.
      if (unvalidated_sent_ + out.bytes.size() > peer_bytes_ * config_.unvalidated_amplification) {
        QIV_TRACE(kTarget, "not sending to unvalidated {}: {} bytes sent there for {} received", to.remote,
                  unvalidated_sent_, peer_bytes_);
        continue;
      }
      unvalidated_sent_ += out.bytes.size();
    }
    found = std::move(out);
  }
  if (!found) return std::nullopt;
  OutPacket& out = *found;
  const NetworkPath to = out.path;
  // Counts the packet on the first live path with this remote and stops there, so paths that share
  // a remote do not both count it.
  for (auto& [id, path] : paths_) {
    if (path.state != State::Closed && path.net.remote == to.remote) {
      path.stats.sent_packets++;
      path.stats.sent_bytes += out.bytes.size();
      break;
    }
  }
  return found;
}

// Picks the path for QUIC's own packets: the first Open one in id order, replaced only by an
// Available one when the choice so far is a Backup. With 0 as Backup and 2 and 5 both Available
// the result is 2. If all are Backup, the lowest id wins.
const PathLayer::Path* PathLayer::quic_path() const {
  const Path* best = nullptr;
  for (auto& [id, p] : paths_) {
    if (p.state != State::Open) continue;
    if (!best || (p.status == PathStatus::Available && best->status != PathStatus::Available)) best = &p;
  }
  return best;
}

NetworkPath PathLayer::quic_destination() const {
  if (const Path* p = quic_path()) return p->net;
  // Nothing open: keep the last path that was.
  return fallback_;
}

std::size_t PathLayer::quic_payload_size() const {
  if (const Path* p = quic_path()) return p->mtu.lo;
  return config_.udp_payload_size;
}

// Books what QUIC itself sent, after the fact. The destination is worked out again here, so the
// call belongs before any change of paths or statuses that would alter it.
void PathLayer::on_quic_sent(std::size_t packets, std::size_t bytes) {
  auto dest = quic_destination();
  for (auto& [id, p] : paths_) {
    if (p.state == State::Open && p.net == dest) {
      p.stats.sent_packets += packets;
      p.stats.sent_bytes += bytes;
      return;
    }
  }
}

// Feeds QUIC's own packets into the path state, so a path that carries only QUIC traffic does not
// run into its idle time-out. The bytes also raise what a server may send to unvalidated
// addresses, even when no path matches the source.
void PathLayer::on_quic_packet(const NetworkPath& from, std::size_t len, bool handshake_done, Nanos now) {
  peer_bytes_ += len;
  if (auto* p = find_open_by_remote(from.remote)) {
    p->last_recv = now;
    p->stats.recv_packets++;
    p->stats.recv_bytes += len;
    return;
  }
  // Before the handshake is done the client takes a packet from another
  // server address as the server having moved there (if allowed).
  if (is_client_ && !handshake_done && config_.client_accepts_server_address_change) {
    auto& p0 = paths_.at(0);
    QIV_DEBUG(kTarget, "server moved to {} during the handshake", from.remote);
    // Only the remote changes; path 0 keeps its id, its state and its statistics.
    p0.net.remote = from.remote;
    p0.last_recv = now;
  }
}

// Decoding comes first and the replay window second; until both have passed no state changes. A
// forged datagram therefore cannot push the window forward, and a repeated copy neither extends a
// path's life nor adds to the bytes that allow a server to send.
void PathLayer::on_path_packet(const NetworkPath& from, std::span<const std::uint8_t> datagram, Nanos now) {
  if (!keys_set_ || closed_) return;
  auto packet = wire::decode(datagram, recv_key_);
  if (!packet) {
    QIV_TRACE(kTarget, "dropped path packet from {}: {}", from.remote, packet.error());
    return;
  }
  // Replay filter over the sender's sequence numbers: a 64-packet window.
  const std::uint64_t seq = packet->sequence;
  // Bit 0 of the window stands for the highest number seen, bit n for the one n below it. With
  // highest 10, packet 13 shifts the window by 3 and sets bit 0; packet 11 arriving later has back
  // = 2 and passes if bit 2 is clear.
  if (seq > recv_highest_) {
    const std::uint64_t shift = seq - recv_highest_;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so a large jump clears the window
    // instead.
    recv_window_ = shift >= 64 ? 0 : recv_window_ << shift;
    recv_window_ |= 1;
    recv_highest_ = seq;
  } else {
    const std::uint64_t back = recv_highest_ - seq;
    // Number 0 is refused because senders count up before use and start above it. Packets 64 or
    // more behind are refused too, since the window can no longer tell whether they were seen.
    if (seq == 0 || back >= 64 || (recv_window_ & (1ull << back))) return;
    recv_window_ |= 1ull << back;
  }
  peer_bytes_ += datagram.size();
  handle(from, *packet, now);
}

// Path 0's view of our external address overrides the stored one; another path fills it only while
// nothing is known. The event goes out for each report, also when the address has not changed.
void PathLayer::observed(const Path& p, const UdpAddr& addr) {
  if (p.id == 0 || !observed_external_) observed_external_ = addr;
  PathEvent e{PathEvent::Kind::ObservedAddr};
  e.path_id = p.id;
  e.addr = addr;
  events_.push_back(e);
}

// Acts on one decoded packet that has passed the replay filter. Challenges run both ways with
// different meanings: a client's challenge opens a path on the server, while a server's challenge
// asks whether the client really is at a new address. Response is split by role for the same
// reason.
void PathLayer::handle(const NetworkPath& from, const wire::Packet& packet, Nanos now) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::Challenge>) {
          if (is_client_) {
            // The server checks that a new source of ours answers before it
            // moves the path there: answer from where we are now.
            if (find(m.path_id)) push_packet(from, wire::Response{m.path_id, m.data, from.remote});
            return;
          }
          auto it = paths_.find(m.path_id);
          if (it == paths_.end()) {
            if (retired(m.path_id)) return;  // a late challenge of a path already gone
            if (!multipath() || live_paths() >= path_limit()) return;  // no answer: the open fails
            // Must come before the path is stored, so that the window in retired() covers the new
            // id and a later challenge for it can be recognised as late.
            note_id(m.path_id);
            Path p;
            p.id = m.path_id;
            p.net = from;
            p.state = State::Open;
            p.last_recv = now;
            p.idle_timeout = config_.path_idle_timeout;
            p.ping_now = true;
            // The server holds back its Established event until the first pong, so that the path
            // has a round-trip time when it is announced.
            p.report_at_first_rtt = true;
            set_proven(p, config_.udp_payload_size);
            it = paths_.emplace(m.path_id, p).first;
          } else if (it->second.state == State::Closed) {
            return;
          } else if (it->second.net.remote != from.remote) {
            validate_move(it->second, from, now);
          } else {
            it->second.last_recv = now;
          }
          push_packet(from, wire::Response{m.path_id, m.data, from.remote});
        } else if constexpr (std::is_same_v<T, wire::Response>) {
          Path* p = find(m.path_id);
          if (!is_client_) {
            // The client's new source answered from there: the path moves.
            if (!p || !p->move || m.data != p->move->data || from.remote != p->move->net.remote) return;
            // Every path that ran over the same four-tuple moves with it:
            // the client's address changed (a NAT's mapping, an IPv6
            // address replaced) under all of them at once, and QUIC's own
            // packets follow the first path, which the client may not
            // probe until its next keep-alive.
            const NetworkPath old = p->net;
            // The loop compares with a copy of the old four-tuple because it overwrites p's own
            // address on the way. p itself matches the copy and moves here too; paths on another
            // four-tuple are left alone.
            for (auto& [id, q] : paths_) {
              if (q.state == State::Closed || q.net != old) continue;
              QIV_DEBUG(kTarget, "path {} moved from {} to {}", q.id, q.net.remote, from.remote);
              q.net = from;
              q.move.reset();
              q.last_recv = now;
              // Another way through the network: its sizes are unproven.
              set_proven(q, config_.udp_payload_size);
              q.mtu.trying = 0;
              // A probe still in flight was sent over the old way. Clearing the state makes its
              // late answer fail the check in on_size_ack, so it cannot prove a size for the new
              // way.
              q.mtu.searching = q.mtu.checking = false;
              begin_search(q, now);
            }
            return;
          }
          if (!p || p->state != State::Validating) return;
          if (m.data != p->challenge || from.remote != p->net.remote) return;
          p->state = State::Open;
          p->last_recv = now;
          p->ping_now = true;
          p->next_keepalive = now;
          // The validation was a round trip: its time is the path's first
          // estimate, so that the path can be ranked as soon as it is
          // reported (only the first challenge, whose answer is unambiguous).
          if (p->challenge_tries == 1 && !p->stats.rtt_known) {
            // The token stays the same over all retries, so after a second challenge an answer
            // could belong to either one and would give a wrong time. In that case the first pong
            // supplies the estimate.
            const auto sample = std::chrono::nanoseconds(now - p->challenge_sent);
            p->stats.rtt = p->stats.min_rtt = p->stats.latest_rtt = sample;
            p->stats.rtt_known = true;
          }
          PathEvent e{PathEvent::Kind::Established};
          e.path_id = p->id;
          events_.push_back(e);
          observed(*p, m.observed);
          // Does nothing while the round-trip time is unknown, which is the case after a repeated
          // challenge; the first pong then starts the search.
          begin_search(*p, now);
        } else if constexpr (std::is_same_v<T, wire::Ping>) {
          Path* p = find(m.path_id);
          if (!p) return;
          if (!is_client_ && p->net.remote != from.remote) {
            // The client's side of this path may have been rebound (a NAT
            // changed its mapping), or this is a copy someone else sent
            // on: the tag proves who wrote the packet, not where from.
            validate_move(*p, from, now);
          } else {
            p->last_recv = now;
          }
          // The answer leaves from where the ping arrived (an IPv6 source
          // toward an IPv4 client goes nowhere) and tells the sender the
          // address it was seen at.
          push_packet(from, wire::Pong{m.path_id, m.ping_id, from.remote});
        } else if constexpr (std::is_same_v<T, wire::Pong>) {
          Path* p = find(m.path_id);
          // Only the newest ping counts. A pong for one that on_expiry has already replaced is
          // ignored, as that ping was booked as lost.
          if (!p || !p->ping || p->ping->first != m.ping_id) return;
          const auto sample = std::chrono::nanoseconds(now - p->ping->second);
          p->ping.reset();
          p->last_recv = now;
          // Tells mtu_expiry that small packets still get through while the large probe goes
          // unanswered, which is how it tells a black hole from a silent path.
          if (p->mtu.checking) p->mtu.small_arrived = true;
          auto& s = p->stats;
          s.latest_rtt = sample;
          if (!s.rtt_known) {
            s.rtt = sample;
            s.min_rtt = sample;
            s.rtt_known = true;
            // Probes wait for a round trip: it times them, and shows the
            // peer can read path packets.
            if (!p->mtu.searching && !p->mtu.trying) begin_search(*p, now);
            // Path selection ranks only timed paths: a path the server took
            // from a challenge is reported now, with its time; any other
            // was reported (or is the first path) and gets its time now.
            PathEvent e{p->report_at_first_rtt ? PathEvent::Kind::Established : PathEvent::Kind::RttKnown};
            // Cleared so that Established is reported once.
            p->report_at_first_rtt = false;
            e.path_id = p->id;
            events_.push_back(e);
          } else {
            // A new sample weighs one eighth: an estimate of 80 ms and a sample of 40 ms give (560
            // + 40) / 8 = 75 ms.
            s.rtt = (s.rtt * 7 + sample) / 8;
            s.min_rtt = std::min(s.min_rtt, sample);
          }
          observed(*p, m.observed);
        } else if constexpr (std::is_same_v<T, wire::Probe>) {
          push_packet(from, wire::ProbeAck{m.round, m.token, from.remote});
          // A probe that reached us proves this way works; the client opens
          // a path there (validation confirms the other direction).
          if (is_client_ && multipath()) open_from_round(m.round, from.remote, now);
        } else if constexpr (std::is_same_v<T, wire::SizeProbe>) {
          Path* p = find(m.path_id);
          if (!p) return;
          if (p->net.remote == from.remote) p->last_recv = now;
          // The answer is small; the probe's length is what it proves.
          push_packet(from, wire::SizeAck{m.path_id, m.probe_id, static_cast<std::uint16_t>(std::min<std::size_t>(m.size, 0xffff))});
        } else if constexpr (std::is_same_v<T, wire::SizeAck>) {
          if (Path* p = find(m.path_id)) on_size_ack(*p, from, m, now);
        } else {
          if (!is_client_ || m.round != probe_round_) return;
          auto it = std::find_if(probes_.begin(), probes_.end(),
                                 [&](auto& t) { return t.token == m.token && t.addr == from.remote; });
          if (it == probes_.end()) return;
          // Removing the probe stops its remaining repeats and makes a second acknowledgement of
          // it find nothing.
          probes_.erase(it);
          open_from_round(m.round, from.remote, now);
        }
      },
      packet.message);
}

// Applies one control frame. Frames for unknown or closed paths and outdated candidate lists are
// ignored without an error; a second hello is the one case that fails.
support::Status PathLayer::on_control(const wire::ControlFrame& frame, Nanos now) {
  auto st = std::visit(
      [&](const auto& m) -> support::Status {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::Hello>) {
          if (peer_hello_) return support::fail("duplicate path-layer hello");
          peer_hello_ = m;
          for (auto& [id, p] : paths_) {
            if (p.state != State::Pending) continue;
            if (multipath()) {
              begin_validation(p, now);
            } else {
              abandon(p, AbandonReason::NotNegotiated, 0, false);
            }
          }
          // Paths beyond the peer's limit are given up.
          while (live_paths() > std::max<std::size_t>(path_limit(), 1)) {
            // Taken from the end, so the newest paths go first: with four live paths and a limit
            // of two, the two highest ids are given up. The bound is never below one, which keeps
            // a last path even if the peer allows none.
            auto it = std::find_if(paths_.rbegin(), paths_.rend(), [](auto& kv) { return kv.second.state != State::Closed; });
            abandon(it->second, AbandonReason::NotNegotiated, 0, false);
          }
        } else if constexpr (std::is_same_v<T, wire::Candidates>) {
          // Each list replaces the one before it in full, so an older or repeated one must not
          // undo a newer one.
          if (remote_candidates_seq_ && m.seq <= *remote_candidates_seq_) return {};
          remote_candidates_seq_ = m.seq;
          std::vector<UdpAddr> next = m.addrs;
          if (next.size() > config_.max_nat_traversal_candidates) next.resize(config_.max_nat_traversal_candidates);
          // Events report only the difference. From {A, B} to {B, C} gives AddressAdded for C and
          // AddressRemoved for A, which is why the old list is replaced after both loops.
          for (auto& a : next) {
            if (std::find(remote_candidates_.begin(), remote_candidates_.end(), a) == remote_candidates_.end()) {
              nat_events_.push_back({NatTraversalEvent::Kind::AddressAdded, a});
            }
          }
          for (auto& a : remote_candidates_) {
            if (std::find(next.begin(), next.end(), a) == next.end()) {
              nat_events_.push_back({NatTraversalEvent::Kind::AddressRemoved, a});
            }
          }
          remote_candidates_ = std::move(next);
        } else if constexpr (std::is_same_v<T, wire::Round>) {
          if (is_client_ || !nat_traversal()) return {};
          answer_round(m.round, now);
        } else if constexpr (std::is_same_v<T, wire::PathAbandon>) {
          // The peer already knows, so no frame goes back; answering would make the two sides send
          // abandons to each other.
          if (Path* p = find(m.path_id)) abandon(*p, AbandonReason::Remote, m.code, false);
        } else {
          Path* p = find(m.path_id);
          if (!p || (p->status_seq && m.seq <= p->status_seq)) return {};
          p->status_seq = m.seq;
          const auto st = m.status == 0 ? PathStatus::Available : PathStatus::Backup;
          // A side that never chose a status itself follows the peer's.
          if (!p->status_set) p->status = st;
          PathEvent e{PathEvent::Kind::RemoteStatus};
          e.path_id = p->id;
          e.status = st;
          events_.push_back(e);
        }
        return {};
      },
      frame);
  // Closed paths are removed only now, after the loops above have finished with the table.
  erase_closed();
  return st;
}

// Borrows the first measured round trip in id order for paths that have none, and falls back to
// the configured initial value.
Nanos PathLayer::rtt_guess() const {
  for (auto& [id, p] : paths_) {
    if (p.stats.rtt_known) return static_cast<Nanos>(p.stats.rtt.count());
  }
  return static_cast<Nanos>(std::chrono::nanoseconds(config_.initial_rtt).count());
}

// Sends nothing itself: the deadline is set to now, so the next on_expiry sends the first
// challenge. The token drawn here serves every retry, and any of them can therefore be answered.
void PathLayer::begin_validation(Path& p, Nanos now) {
  p.state = State::Validating;
  p.challenge = random_token();
  p.challenge_tries = 0;
  p.next_challenge = now;
}

void PathLayer::validate_move(Path& p, const NetworkPath& to, Nanos now) {
  if (p.move && p.move->net.remote == to.remote) return;  // already asked there
  QIV_DEBUG(kTarget, "path {} heard from {} (now {}): validating it", p.id, to.remote, p.net.remote);
  // Until the new address answers, the path keeps using its old one. A packet from a third address
  // replaces the pending move, with a fresh token, so an answer to the earlier challenge no longer
  // counts.
  p.move = Move{to, random_token(), 0, now};
}

// Client only. Opening a four-tuple that already has a live path returns that path's id and leaves
// its status as it is. Before the peer's hello the path is stored as Pending, and on_control
// starts or abandons it later. The returned id says nothing yet about whether the path works; the
// Established event does.
support::Result<std::uint32_t> PathLayer::open_path(const NetworkPath& path, PathStatus status, Nanos now) {
  if (!is_client_) return support::fail(PathError::ServerSideNotAllowed);
  if (peer_hello_ && !multipath()) return support::fail(PathError::MultipathNotNegotiated);
  if (config_.max_concurrent_multipath_paths == 0) return support::fail(PathError::MultipathNotNegotiated);
  static const Ip6 zero{};
  if (path.remote.port == 0 || path.remote.ip == zero) return support::fail(PathError::InvalidRemoteAddress);
  for (auto& [id, p] : paths_) {
    if (p.state != State::Closed && p.net == path) return id;
  }
  if (live_paths() >= path_limit()) return support::fail(PathError::MaxPathIdReached);
  Path p;
  p.id = next_path_id_++;
  p.net = path;
  p.status = status;
  p.status_set = true;
  p.idle_timeout = config_.path_idle_timeout;
  p.last_recv = now;
  set_proven(p, config_.udp_payload_size);
  auto& stored = paths_.emplace(p.id, p).first->second;
  if (peer_hello_) begin_validation(stored, now);
  return stored.id;
}

// Marks the path Closed and leaves it in the table, because callers may be looping over it; they
// run erase_closed afterwards. Abandoned is queued before Discarded, and the latter carries the
// final statistics, as the entry is gone by the time the event is read.
void PathLayer::abandon(Path& p, AbandonReason reason, std::uint64_t code, bool tell_peer) {
  const bool was_open = p.state == State::Open;
  // Gives quic_destination() an address to keep using if this was the last open path. A path that
  // never opened is not remembered.
  if (was_open) fallback_ = p.net;
  p.state = State::Closed;
  if (tell_peer) wire::encode_frame(wire::PathAbandon{p.id, code}, control_out_);
  PathEvent e{PathEvent::Kind::Abandoned};
  e.path_id = p.id;
  e.reason = reason;
  e.remote_code = code;
  events_.push_back(e);
  PathEvent d{PathEvent::Kind::Discarded};
  d.path_id = p.id;
  d.stats = p.stats;
  events_.push_back(d);
  QIV_DEBUG(kTarget, "path {} ({}) abandoned: {} (was open: {})", p.id, p.net.remote, to_string(reason), was_open);
}

void PathLayer::open_from_round(std::uint32_t round, const UdpAddr& remote, Nanos now) {
  // A round's probes come three times: a path that opened and was closed
  // since (it lost to a better one) is not opened again by the later ones.
  if (round != opened_round_) {
    opened_round_ = round;
    opened_in_round_.clear();
  }
  if (std::find(opened_in_round_.begin(), opened_in_round_.end(), remote) != opened_in_round_.end()) return;
  if (opened_in_round_.size() >= wire::kMaxCandidates) return;
  // Recorded before the attempt and whatever its outcome, so a remote that failed, for instance at
  // the path limit, is not tried again in the same round.
  opened_in_round_.push_back(remote);
  // Opened as Backup, so quic_path() keeps an Available path and QUIC's traffic does not jump to
  // the new one just because it opened.
  if (!find_open_by_remote(remote)) (void)open_path(NetworkPath{remote, std::nullopt}, PathStatus::Backup, now);
}

void PathLayer::erase_closed() {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->second.state != State::Closed) {
      ++it;
      continue;
    }
    retire(it->first);
    it = paths_.erase(it);
  }
}

// Moves the window of retired ids up to a new highest id, with bit n standing for the id n below
// it. From 5 to 8 the bits shift by 3, leaving those for 8, 7 and 6 clear. The test against
// kIdWindow keeps the shift within the width of the type.
void PathLayer::note_id(std::uint32_t id) {
  if (id <= highest_id_) return;
  const std::uint32_t shift = id - highest_id_;
  retired_bits_ = shift >= kIdWindow ? 0 : retired_bits_ << shift;
  highest_id_ = id;
}

void PathLayer::retire(std::uint32_t id) {
  note_id(id);
  const std::uint32_t back = highest_id_ - id;
  if (back < kIdWindow) retired_bits_ |= std::uint64_t{1} << back;
}

// Keeps a delayed challenge from reviving a path that was closed. An id that was skipped, such as
// 6 when 8 arrived first, is not retired and can still open. Ids that have fallen out of the
// window count as retired, since nothing is known about them any more.
bool PathLayer::retired(std::uint32_t id) const {
  if (id > highest_id_) return false;
  const std::uint32_t back = highest_id_ - id;
  return back >= kIdWindow || (retired_bits_ & (std::uint64_t{1} << back)) != 0;
}

// Refuses to close the last Open path, because the connection would have nothing left to run on. A
// path that is still Pending or Validating can be closed at any time, as it carries no QUIC
// traffic.
support::Status PathLayer::close_path(std::uint32_t id, std::uint64_t code, Nanos) {
  if (!multipath()) return support::fail(PathOpError::MultipathNotNegotiated);
  Path* p = find(id);
  if (!p) return support::fail(PathOpError::ClosedPath);
  const auto open = std::count_if(paths_.begin(), paths_.end(), [&](auto& kv) {
    return kv.second.state == State::Open && kv.first != id;
  });
  if (p->state == State::Open && open == 0) return support::fail(PathOpError::LastOpenPath);
  abandon(*p, AbandonReason::Local, code, true);
  erase_closed();
  return {};
}

support::Result<PathStatus> PathLayer::set_status(std::uint32_t id, PathStatus status) {
  Path* p = find(id);
  if (!p) return support::fail(PathOpError::ClosedPath);
  const auto prev = p->status;
  p->status = status;
  p->status_set = true;
  if (prev != status && started_) {
    wire::encode_frame(wire::PathStatusFrame{id, static_cast<std::uint8_t>(status), ++p->status_seq}, control_out_);
  }
  return prev;
}

// Requests a ping; on_expiry sends it. Several calls before that result in a single ping.
support::Status PathLayer::ping(std::uint32_t id, Nanos) {
  Path* p = find(id);
  if (!p || p->state != State::Open) return support::fail(PathOpError::ClosedPath);
  p->ping_now = true;
  return {};
}

support::Status PathLayer::set_idle_timeout(std::uint32_t id, std::optional<std::chrono::milliseconds> t) {
  Path* p = find(id);
  if (!p) return support::fail(PathOpError::ClosedPath);
  p->idle_timeout = t;
  return {};
}

bool PathLayer::has_path(std::uint32_t id) const { return find(id) != nullptr; }

std::optional<NetworkPath> PathLayer::network_path(std::uint32_t id) const {
  if (auto* p = find(id)) return p->net;
  return std::nullopt;
}

// Unlike status() and network_path(), this answers only for Open paths, so nothing is returned
// while a path is being validated.
std::optional<PathStats> PathLayer::stats(std::uint32_t id) const {
  if (auto* p = find(id); p && p->state == State::Open) return p->stats;
  return std::nullopt;
}

std::optional<PathStatus> PathLayer::status(std::uint32_t id) const {
  if (auto* p = find(id)) return p->status;
  return std::nullopt;
}

std::vector<std::uint32_t> PathLayer::open_path_ids() const {
  std::vector<std::uint32_t> ids;
  for (auto& [id, p] : paths_)
    if (p.state == State::Open) ids.push_back(id);
  return ids;
}

// Refills the caller's vector, so repeated calls can reuse its storage. Paths that are not open
// are included and marked as such.
void PathLayer::view_into(std::vector<PathView>& out) const {
  out.clear();
  for (auto& [id, p] : paths_) out.push_back(PathView{id, p.net, p.state == State::Open, p.stats});
}

// Sends the complete list under a higher number each time; the receiver works out what changed and
// discards lists that arrive late.
void PathLayer::send_candidates() {
  wire::Candidates c;
  c.seq = ++local_candidates_seq_;
  c.addrs = local_candidates_;
  wire::encode_frame(c, control_out_);
}

support::Result<std::vector<UdpAddr>> PathLayer::local_candidates() const {
  if (closed_) return support::fail(NatTraversalError::Closed);
  if (peer_hello_ && !nat_traversal()) return support::fail(NatTraversalError::ExtensionNotNegotiated);
  return local_candidates_;
}

support::Result<std::vector<UdpAddr>> PathLayer::remote_candidates() const {
  if (closed_) return support::fail(NatTraversalError::Closed);
  if (peer_hello_ && !nat_traversal()) return support::fail(NatTraversalError::ExtensionNotNegotiated);
  return remote_candidates_;
}

// Adding an address twice succeeds and sends nothing. Before the peer's hello the count is held to
// the wire format's maximum and the local setting; afterwards the peer's limit replaces the
// former, so a local 32 and a peer's 8 allow 8. Before start() the list is only stored, and
// start() sends it.
support::Status PathLayer::add_local_candidate(const UdpAddr& a) {
  if (closed_) return support::fail(NatTraversalError::Closed);
  if (config_.max_nat_traversal_candidates == 0 || (peer_hello_ && !nat_traversal())) {
    return support::fail(NatTraversalError::ExtensionNotNegotiated);
  }
  if (std::find(local_candidates_.begin(), local_candidates_.end(), a) != local_candidates_.end()) return {};
  const std::size_t limit = std::min<std::size_t>(
      config_.max_nat_traversal_candidates, peer_hello_ ? peer_hello_->max_candidates : wire::kMaxCandidates);
  if (local_candidates_.size() >= limit) return support::fail(NatTraversalError::TooManyAddresses);
  local_candidates_.push_back(a);
  if (started_) send_candidates();
  return {};
}

support::Status PathLayer::remove_local_candidate(const UdpAddr& a) {
  if (closed_) return support::fail(NatTraversalError::Closed);
  if (peer_hello_ && !nat_traversal()) return support::fail(NatTraversalError::ExtensionNotNegotiated);
  auto it = std::find(local_candidates_.begin(), local_candidates_.end(), a);
  if (it == local_candidates_.end()) return {};
  local_candidates_.erase(it);
  if (started_) send_candidates();
  return {};
}

// Client only. Tells the server over the control stream to probe as well, then probes the server's
// candidates itself, so that both sides send at about the same time and their NATs let the other's
// packets in. The limits are checked first because a round that cannot open a path would be
// wasted.
support::Result<std::vector<UdpAddr>> PathLayer::initiate_round(Nanos now) {
  if (closed_) return support::fail(NatTraversalError::Closed);
  if (!is_client_) return support::fail(NatTraversalError::WrongSide);
  if (!peer_hello_ || !nat_traversal()) return support::fail(NatTraversalError::ExtensionNotNegotiated);
  if (remote_candidates_.empty()) return support::fail(NatTraversalError::NotEnoughAddresses);
  if (!multipath() || live_paths() >= path_limit()) {
    return std::unexpected(support::Error(NatTraversalError::FailedToEstablishPaths)
                               .caused_by(support::Error(!multipath() ? PathError::MultipathNotNegotiated
                                                                      : PathError::MaxPathIdReached)));
  }
  ++round_;
  wire::encode_frame(wire::Round{round_}, control_out_);
  start_probes(round_, remote_candidates_, now);
  return remote_candidates_;
}

// Keeps rounds at least min_round_interval apart. With 1000 ms and an answer at 5.0 s, a round at
// 5.3 s waits, one at 5.6 s takes its place, and on_expiry answers the latter at 6.0 s, using the
// candidates known by then.
void PathLayer::answer_round(std::uint32_t round, Nanos now) {
  const Nanos interval = static_cast<Nanos>(config_.min_round_interval.count()) * kMs;
  if (round_answered_at_ && now < *round_answered_at_ + interval) {
    // A peer that keeps to the interval never waits here; one that does
    // not gets its newest round answered when the interval is over.
    waiting_round_ = round;
    return;
  }
  round_answered_at_ = now;
  waiting_round_.reset();
  start_probes(round, remote_candidates_, now);
}

// Drops the probes of the previous round, so acknowledgements for it no longer match. Each address
// gets its own token and is due at once; the repeats follow 100 and 200 ms later if on_expiry is
// called on time.
void PathLayer::start_probes(std::uint32_t round, const std::vector<UdpAddr>& targets, Nanos now) {
  probe_round_ = round;
  probes_.clear();
  for (auto& a : targets) probes_.push_back({a, random_token(), 0, now});
}

// Gives the time at which on_expiry has work to do, with 0 meaning immediately. It must cover
// every timer that on_expiry acts on: one added there and not here would fire only when something
// else happens to wake the caller.
Nanos PathLayer::next_expiry() const {
  if (closed_ || !keys_set_) return kNever;
  Nanos e = kNever;
  for (auto& [id, p] : paths_) {
    if (p.state == State::Closed) continue;
    if (p.state == State::Validating) e = std::min(e, p.next_challenge);
    if (p.state == State::Open) {
      if (p.ping_now) return 0;
      if (p.move) e = std::min(e, p.move->next);
      e = std::min(e, p.mtu.trying ? p.mtu.retry_at : p.mtu.search_at);
      if (config_.path_keep_alive_interval) e = std::min(e, p.next_keepalive);
      if (p.idle_timeout) e = std::min(e, p.last_recv + static_cast<Nanos>(p.idle_timeout->count()) * kMs);
    }
  }
  for (auto& t : probes_) e = std::min(e, t.next);
  // A round can wait only after an earlier one was answered, so round_answered_at_ holds a value
  // here.
  if (waiting_round_) e = std::min(e, *round_answered_at_ + static_cast<Nanos>(config_.min_round_interval.count()) * kMs);
  return e;
}

// Runs whatever is due and queues the packets for poll_packet. Calling it early does no harm, as
// each step checks its own deadline. Paths abandoned in the loop are erased at the very end, since
// erasing inside it would invalidate the iteration.
void PathLayer::on_expiry(Nanos now) {
  if (closed_ || !keys_set_) return;
  for (auto& [id, p] : paths_) {
    if (p.state == State::Validating && now >= p.next_challenge) {
      if (p.challenge_tries >= kChallengeTries) {
        abandon(p, AbandonReason::ValidationFailed, 0, false);
        continue;
      }
      ++p.challenge_tries;
      p.challenge_sent = now;
      push_packet(p.net, wire::Challenge{p.id, p.challenge});
      // Back off from about three round trips, at least 50 ms.
      p.next_challenge = now + std::max<Nanos>(50 * kMs, 3 * rtt_guess()) * (Nanos{1} << (p.challenge_tries - 1));
      continue;
    }
    if (p.state != State::Open) continue;
    if (p.move && now >= p.move->next) {
      if (p.move->tries >= kChallengeTries) {
        QIV_DEBUG(kTarget, "path {} stays on {}: {} never answered", p.id, p.net.remote, p.move->net.remote);
        // Giving up a move leaves the path on its old address and open, unlike a failed
        // validation, which abandons the path.
        p.move.reset();
      } else {
        ++p.move->tries;
        push_packet(p.move->net, wire::Challenge{p.id, p.move->data});
        p.move->next = now + std::max<Nanos>(50 * kMs, 3 * rtt_guess()) * (Nanos{1} << (p.move->tries - 1));
      }
    }
    if (p.idle_timeout && now >= p.last_recv + static_cast<Nanos>(p.idle_timeout->count()) * kMs) {
      const auto others = std::count_if(paths_.begin(), paths_.end(),
                                        [&](auto& kv) { return kv.second.state == State::Open && kv.first != id; });
      // The last path stays: the connection's own idle time-out ends it.
      if (others > 0) {
        abandon(p, AbandonReason::IdleTimeout, 0, true);
        continue;
      }
    }
    // Has to run before the ping step: a size check started or repeated here asks for a ping,
    // which then leaves in the same pass and travels beside the large probe.
    mtu_expiry(p, now);
    const bool keepalive_due = config_.path_keep_alive_interval && now >= p.next_keepalive;
    if (p.ping_now || keepalive_due) {
      // A ping still unanswered when the next one is due counts as lost, and its id is overwritten
      // below.
      if (p.ping) p.stats.lost_pings++;
      std::uint64_t pid;
      randombytes_buf(&pid, sizeof pid);
      p.ping = {pid, now};
      push_packet(p.net, wire::Ping{p.id, pid});
      p.ping_now = false;
      if (config_.path_keep_alive_interval) {
        p.next_keepalive = now + static_cast<Nanos>(config_.path_keep_alive_interval->count()) * kMs;
      }
    }
  }
  if (waiting_round_ &&
      now >= *round_answered_at_ + static_cast<Nanos>(config_.min_round_interval.count()) * kMs) {
    answer_round(*waiting_round_, now);
  }
  for (auto& t : probes_) {
    if (now < t.next || t.sent >= kProbeRepeats) continue;
    // Past the endpoint's rate this repeat is skipped; the round's others
    // still get their turn.
    if (is_client_ || probe_budget_->take(now)) push_packet(NetworkPath{t.addr, std::nullopt}, wire::Probe{probe_round_, t.token});
    // A repeat skipped for lack of budget counts as sent, so a round ends after three turns in any
    // case. The finished probe stays in the list so that a late acknowledgement can still match
    // it.
    ++t.sent;
    t.next = t.sent >= kProbeRepeats ? kNever : now + kProbeSpacing;
  }
  erase_closed();
}

// -- path MTU discovery

bool PathLayer::discovery() const { return keys_set_ && payload_limit_ > config_.udp_payload_size; }

// The limit is kept between the configured payload size and the configured maximum, the lower
// bound winning. Paths already searching are left alone; next_size reads the new limit at their
// next step.
void PathLayer::set_payload_limit(std::size_t limit, Nanos now) {
  payload_limit_ = std::max(config_.udp_payload_size, std::min(limit, config_.max_udp_payload_size));
  for (auto& [id, p] : paths_) {
    if (p.state != State::Open || p.mtu.searching || p.mtu.trying) continue;
    begin_search(p, now);
    // A search waits for the path's first round trip; a ping sent before
    // the peer had its keys went unanswered.
    if (!p.stats.rtt_known && discovery()) p.ping_now = true;
  }
}

// Writes the size in both places that hold it: mtu.lo, from which QUIC's packet size is read, and
// the statistics shown to callers.
void PathLayer::set_proven(Path& p, std::size_t size) {
  if (p.mtu.lo != 0 && p.mtu.lo != size) QIV_DEBUG(kTarget, "path {} ({}) carries {} bytes", p.id, p.net.remote, size);
  p.mtu.lo = size;
  p.stats.udp_payload_size = size;
}

// Chooses the next size to try between lo, which is proven, and hi, which is known or assumed to
// fail. With lo 1200 and a limit of 1452, the first try is 1452; if that fails hi becomes 1452 and
// the next is 1326; if that arrives, 1389. The search ends when the gain falls below
// mtu_min_change.
std::optional<std::size_t> PathLayer::next_size(const Mtu& m) const {
  // The limit first: most paths carry it, and one probe settles them.
  const std::size_t size = m.hi > payload_limit_ ? payload_limit_ : m.lo + (m.hi - m.lo) / 2;
  // The first comparison guards the subtraction after it: if the limit has dropped below lo, the
  // unsigned difference would wrap to a huge value.
  if (size <= m.lo || size - m.lo < std::max<std::size_t>(config_.mtu_min_change, 1)) return std::nullopt;
  return size;
}

void PathLayer::begin_search(Path& p, Nanos now) {
  if (!discovery() || !p.stats.rtt_known) return;
  auto& m = p.mtu;
  m.searching = true;
  // One above the limit marks that no size has failed yet, which makes next_size try the limit
  // itself first.
  m.hi = payload_limit_ + 1;
  m.trying = 0;
  // A size proven before is probed again first, beside a small ping.
  m.checking = m.lo > config_.udp_payload_size;
  m.small_arrived = false;
  mtu_step(p, now);
}

// Asks whether the size in use still arrives. There is nothing to check at the configured base
// size, and a check already running is not restarted, as that would reset its tries. A search in
// progress is paused and resumes through mtu_step.
void PathLayer::begin_check(Path& p, Nanos now) {
  auto& m = p.mtu;
  if (!discovery() || m.checking || m.lo <= config_.udp_payload_size) return;
  m.checking = true;
  m.small_arrived = false;
  m.trying = 0;
  mtu_step(p, now);
}

void PathLayer::on_quic_probe_timeout(Nanos now) {
  if (closed_) return;
  // quic_path() returns a pointer to const, so the path is looked up again by id to be changed. It
  // is Open, so find() returns it.
  if (const Path* q = quic_path()) begin_check(*find(q->id), now);
}

// Decides what follows after a probe was answered, failed or is to be started. A check goes before
// the search, because the search builds on lo being right. With nothing left to try, the next
// search is scheduled.
void PathLayer::mtu_step(Path& p, Nanos now) {
  auto& m = p.mtu;
  if (m.checking) {
    send_size_probe(p, m.lo, now);
    return;
  }
  if (!m.searching) return;
  if (auto size = next_size(m)) {
    send_size_probe(p, *size, now);
    return;
  }
  m.searching = false;
  m.search_at = now + static_cast<Nanos>(config_.mtu_probe_interval.count()) * kSec;
}

void PathLayer::send_size_probe(Path& p, std::size_t size, Nanos now) {
  auto& m = p.mtu;
  // A new size gets a new id and fresh tries, while repeats keep the id so that the answer to any
  // of them counts. Callers that want a fresh attempt at the same size set trying to 0 first.
  if (m.trying != size) {
    m.trying = size;
    m.tries = 0;
    randombytes_buf(&m.probe_id, sizeof m.probe_id);
  }
  ++m.tries;
  push_packet(p.net, wire::SizeProbe{p.id, m.probe_id, size});
  // A check needs a small packet to have made the same trip.
  if (m.checking) p.ping_now = true;
  const Nanos rtt = p.stats.rtt_known ? static_cast<Nanos>(p.stats.rtt.count()) : rtt_guess();
  // With a 30 ms round trip the wait is 90 ms, so three tries fail 270 ms after the first. The 50
  // ms floor covers very short round trips.
  m.retry_at = now + std::max<Nanos>(50 * kMs, 3 * rtt);
}

void PathLayer::on_size_ack(Path& p, const NetworkPath& from, const wire::SizeAck& a, Nanos now) {
  auto& m = p.mtu;
  // Proof of this path only: the probe's own id and length, from the
  // four-tuple it was sent to.
  if (!m.trying || a.probe_id != m.probe_id || a.size != m.trying || from.remote != p.net.remote) return;
  p.last_recv = now;
  const std::size_t size = m.trying;
  // Cleared before mtu_step, so the next probe gets its own id and a duplicate of this answer is
  // ignored.
  m.trying = 0;
  if (m.checking) {
    m.checking = false;  // the proven size still arrives
  } else {
    set_proven(p, size);
  }
  mtu_step(p, now);
}

// Handles the probe timer of one Open path: starts the periodic search, repeats an unanswered
// probe or judges a size as failed after the third try.
void PathLayer::mtu_expiry(Path& p, Nanos now) {
  auto& m = p.mtu;
  if (!m.trying) {
    if (!m.searching && now >= m.search_at) {
      // begin_search may return without doing anything, for instance when discovery is off. A
      // deadline left in the past would then make next_expiry ask for a wake-up again and again; a
      // search that does run sets a new one when it ends.
      m.search_at = kNever;
      begin_search(p, now);
    }
    return;
  }
  if (now < m.retry_at) return;
  if (m.tries < kSizeTries) {
    send_size_probe(p, m.trying, now);
    return;
  }
  const std::size_t failed = m.trying;
  m.trying = 0;
  if (m.checking) {
    m.checking = false;
    if (m.small_arrived) {
      // Small packets arrive and the proven size does not: a black hole.
      QIV_DEBUG(kTarget, "path {} ({}): {}-byte packets stopped arriving, back to {}", p.id, p.net.remote, failed,
                config_.udp_payload_size);
      set_proven(p, config_.udp_payload_size);
      m.searching = false;
      // The path stays at the base size for the cool-down, so a size that comes and goes does not
      // make it switch back and forth. The next search starts again from the limit.
      m.search_at = now + static_cast<Nanos>(config_.mtu_black_hole_cooldown.count()) * kSec;
      return;
    }
    // Nothing came back at all: the path is silent, not too narrow; its
    // idle time-out deals with that.
  } else {
    // Lowers the upper bound, so the next try lies halfway between the proven size and this one.
    m.hi = failed;
  }
  mtu_step(p, now);
}

// Hands out events one at a time in the order they arose; callers repeat the call until it returns
// nothing.
std::optional<PathEvent> PathLayer::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = events_.front();
  events_.pop_front();
  return e;
}

std::optional<NatTraversalEvent> PathLayer::poll_nat_event() {
  if (nat_events_.empty()) return std::nullopt;
  auto e = nat_events_.front();
  nat_events_.pop_front();
  return e;
}

}  // namespace varrow::quic
