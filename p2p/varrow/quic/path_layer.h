// The path layer beneath QUIC: the real network paths of one connection
// (path ids, path 0 the first path, status available or backup, validation
// by challenge and response, per-path round-trip time from authenticated
// pings, idle time-outs), NAT-traversal candidates and rounds, and
// observed-address replies. QUIC sees none of it: it runs on one virtual
// path, and `quic_destination` says which real path carries its packets.
//
// Sans-IO: packets and control frames in, packets and control frames out,
// one expiry to wait for. Only the client side opens paths and starts NAT
// traversal rounds. Not thread-safe; it belongs to its connection's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/quic/config.h"
#include "varrow/quic/error.h"
#include "varrow/quic/net_path.h"
#include "varrow/quic/path_packet.h"
#include "varrow/quic/probe_budget.h"

namespace varrow::quic {

using Nanos = detail::Nanos;

enum class PathStatus : std::uint8_t { Available = 0, Backup = 1 };

struct PathStats {
  std::chrono::nanoseconds rtt{0};  // smoothed, from pings; 0 until measured
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  bool rtt_known = false;
  std::uint64_t sent_packets = 0, sent_bytes = 0;
  std::uint64_t recv_packets = 0, recv_bytes = 0;
  std::uint64_t lost_pings = 0;
  std::size_t udp_payload_size = 0;  // the largest UDP payload this path proved it carries
};

enum class AbandonReason : std::uint8_t { Local, Remote, IdleTimeout, ValidationFailed, NotNegotiated };
std::string_view to_string(AbandonReason r);

// Established: a path opened, with its first round-trip time when its
// validation could time it. RttKnown: the first round-trip time of a path
// that was open before it had one (the first path, or a path whose
// validation needed a second challenge), so that path selection, which
// cannot rank a path without it, is asked again.
struct PathEvent {
  enum class Kind : std::uint8_t { Established, Abandoned, Discarded, RemoteStatus, ObservedAddr, RttKnown } kind;
  std::uint32_t path_id = 0;
  AbandonReason reason = AbandonReason::Local;
  std::uint64_t remote_code = 0;
  PathStats stats;
  PathStatus status = PathStatus::Backup;
  UdpAddr addr;
};

struct NatTraversalEvent {
  enum class Kind : std::uint8_t { AddressAdded, AddressRemoved } kind;
  UdpAddr addr;
};

// One entry of the path table as the connection publishes it for readers
// on other threads (statistics only while the path is open).
struct PathView {
  std::uint32_t id = 0;
  NetworkPath net;
  bool open = false;
  PathStats stats;
};

struct OutPacket {
  NetworkPath path;
  std::vector<std::uint8_t> bytes;
};

class PathLayer {
 public:
  PathLayer(bool is_client, const QuicTransportConfig& config, const NetworkPath& first_path, Nanos now);

  // Keys from the TLS exporter (client-to-server, server-to-client); no
  // path packet goes out or is accepted before.
  void set_keys(const wire::Key& c2s, const wire::Key& s2c);
  bool has_keys() const { return keys_set_; }

  // -- input
  // An authenticated QUIC packet arrived on `from` (QUIC accepted it).
  void on_quic_packet(const NetworkPath& from, std::size_t len, bool handshake_done, Nanos now);
  void on_path_packet(const NetworkPath& from, std::span<const std::uint8_t> datagram, Nanos now);
  // A control frame from the peer; an error is a protocol violation.
  support::Status on_control(const wire::ControlFrame& frame, Nanos now);

  // -- output
  // The next path packet to send, addressed with the peer's connection id.
  std::optional<OutPacket> poll_packet(const detail::Cid& peer_cid, Nanos now);
  // Control frames to write on the control stream.
  std::vector<std::uint8_t> take_control() { return std::exchange(control_out_, {}); }
  NetworkPath quic_destination() const;
  // The largest UDP payload QUIC may send toward `quic_destination`.
  std::size_t quic_payload_size() const;
  // The most the peer takes (its transport parameter, our own maximum
  // included), once it can answer path packets; sizes are probed up to it.
  // Until told, paths stay at the configured start.
  void set_payload_limit(std::size_t limit, Nanos now);
  // QUIC's probe timeout fired: if the path it uses carries more than the
  // starting size, check that size still arrives.
  void on_quic_probe_timeout(Nanos now);
  void on_quic_sent(std::size_t packets, std::size_t bytes);
  Nanos next_expiry() const;
  void on_expiry(Nanos now);
  std::optional<PathEvent> poll_event();
  std::optional<NatTraversalEvent> poll_nat_event();
  std::optional<UdpAddr> observed_external() const { return observed_external_; }

  // -- operations of the connection
  void start(Nanos now);  // after the handshake: announce limits
  support::Result<std::uint32_t> open_path(const NetworkPath& path, PathStatus status, Nanos now);
  // Errors: PathOpError::{MultipathNotNegotiated, LastOpenPath, ClosedPath}.
  support::Status close_path(std::uint32_t id, std::uint64_t code, Nanos now);
  // The previous status.
  support::Result<PathStatus> set_status(std::uint32_t id, PathStatus status);
  support::Status ping(std::uint32_t id, Nanos now);
  support::Status set_idle_timeout(std::uint32_t id, std::optional<std::chrono::milliseconds> t);
  bool has_path(std::uint32_t id) const;
  std::optional<NetworkPath> network_path(std::uint32_t id) const;
  std::optional<PathStats> stats(std::uint32_t id) const;
  std::optional<PathStatus> status(std::uint32_t id) const;
  std::vector<std::uint32_t> open_path_ids() const;
  // Replaces `out` with the table's entries (keeping its capacity).
  void view_into(std::vector<PathView>& out) const;

  support::Result<std::vector<UdpAddr>> local_candidates() const;
  support::Result<std::vector<UdpAddr>> remote_candidates() const;
  support::Status add_local_candidate(const UdpAddr& a);
  support::Status remove_local_candidate(const UdpAddr& a);
  // Starts a round; the remote candidates it probes.
  support::Result<std::vector<UdpAddr>> initiate_round(Nanos now);

  // The endpoint's budget of probes toward peer-named addresses, shared by
  // its connections (until given, the connection has one of its own).
  void share_probe_budget(std::shared_ptr<ProbeBudget> b) { probe_budget_ = std::move(b); }
  // Bytes the peer sent that passed authentication, and bytes this side
  // sent toward addresses no open path had validated.
  std::uint64_t peer_bytes() const { return peer_bytes_; }
  std::uint64_t unvalidated_sent() const { return unvalidated_sent_; }

  void set_closed() { closed_ = true; }
  // Entries of the path table (closed paths leave it).
  std::size_t path_entries() const { return paths_.size(); }

 private:
  enum class State : std::uint8_t { Pending, Validating, Open, Closed };
  // Path MTU discovery on one path. `lo` is proven (QUIC packets on the
  // path never exceed it); a search probes between `lo` and `hi` (a size
  // that did not arrive, or one above the limit). A check probes `lo`
  // itself beside a small ping: the ping answered and the probe not means
  // a black hole.
  struct Mtu {
    std::size_t lo = 0, hi = 0;
    std::size_t trying = 0;  // the probe out, 0: none
    std::uint64_t probe_id = 0;
    int tries = 0;
    Nanos retry_at = 0;            // when the probe out counts as lost
    Nanos search_at = ~Nanos{0};   // when the next search starts
    bool searching = false;
    bool checking = false;
    bool small_arrived = false;  // a ping answered since the check began
  };
  // A new source of the peer's packets on a path, challenged before the
  // path moves there (server side).
  struct Move {
    NetworkPath net;
    wire::Token data{};
    int tries = 0;
    Nanos next = 0;
  };
  struct Path {
    std::uint32_t id = 0;
    NetworkPath net;
    PathStatus status = PathStatus::Backup;
    bool status_set = false;
    State state = State::Pending;
    wire::Token challenge{};
    int challenge_tries = 0;
    Nanos next_challenge = 0;
    Nanos challenge_sent = 0;  // when the latest challenge went out
    Nanos last_recv = 0;
    Nanos next_keepalive = 0;
    std::optional<std::pair<std::uint64_t, Nanos>> ping;  // outstanding id, sent at
    bool ping_now = false;
    std::optional<std::chrono::milliseconds> idle_timeout;
    PathStats stats;
    std::uint32_t status_seq = 0;
    std::optional<Move> move;
    // A path the client opened is reported to the server's side once its
    // first round trip is known, so that path selection can rank it.
    bool report_at_first_rtt = false;
    Mtu mtu;
  };
  struct ProbeTarget {
    UdpAddr addr;
    wire::Token token;
    int sent = 0;
    Nanos next = 0;
  };

  bool multipath() const { return peer_hello_ && peer_hello_->max_paths > 0 && config_.max_concurrent_multipath_paths > 0; }
  bool nat_traversal() const {
    return peer_hello_ && peer_hello_->max_candidates > 0 && config_.max_nat_traversal_candidates > 0;
  }
  std::size_t path_limit() const;
  std::size_t live_paths() const;
  Path* find(std::uint32_t id);
  const Path* find(std::uint32_t id) const;
  Path* find_open_by_remote(const UdpAddr& remote);
  void push_packet(const NetworkPath& to, wire::Message m);
  void abandon(Path& p, AbandonReason reason, std::uint64_t code, bool tell_peer);
  void observed(const Path& p, const UdpAddr& addr);
  void begin_validation(Path& p, Nanos now);
  void validate_move(Path& p, const NetworkPath& to, Nanos now);
  // Closed paths leave the table; their ids stay known as retired.
  void erase_closed();
  void note_id(std::uint32_t id);
  void retire(std::uint32_t id);
  bool retired(std::uint32_t id) const;
  void handle(const NetworkPath& from, const wire::Packet& packet, Nanos now);
  void send_candidates();
  void start_probes(std::uint32_t round, const std::vector<UdpAddr>& targets, Nanos now);
  // The client opens a path toward a candidate that answered in `round`.
  void open_from_round(std::uint32_t round, const UdpAddr& remote, Nanos now);
  Nanos rtt_guess() const;
  bool discovery() const;
  void set_proven(Path& p, std::size_t size);
  // Starts a search on a path that just opened or whose wait is over.
  void begin_search(Path& p, Nanos now);
  void begin_check(Path& p, Nanos now);
  void mtu_expiry(Path& p, Nanos now);
  // Sends the probe the search or check needs next, or ends the search.
  void mtu_step(Path& p, Nanos now);
  const Path* quic_path() const;
  // The next size to probe, none when the search is done.
  std::optional<std::size_t> next_size(const Mtu& m) const;
  void send_size_probe(Path& p, std::size_t size, Nanos now);
  void on_size_ack(Path& p, const NetworkPath& from, const wire::SizeAck& a, Nanos now);

  bool validated(const UdpAddr& remote) const;
  void answer_round(std::uint32_t round, Nanos now);

  bool is_client_;
  QuicTransportConfig config_;
  std::shared_ptr<ProbeBudget> probe_budget_;
  std::uint64_t peer_bytes_ = 0;
  std::uint64_t unvalidated_sent_ = 0;
  // The server's last answered round, and a later one that waits for
  // `min_round_interval` to pass since (only the newest waits).
  std::optional<Nanos> round_answered_at_;
  std::optional<std::uint32_t> waiting_round_;
  bool keys_set_ = false;
  wire::Key send_key_{}, recv_key_{};
  std::uint64_t send_seq_ = 0;
  std::uint64_t recv_highest_ = 0;
  std::uint64_t recv_window_ = 0;  // bit i: recv_highest_ - i seen
  bool started_ = false;
  std::size_t payload_limit_;  // sizes are probed up to it
  bool closed_ = false;
  std::optional<wire::Hello> peer_hello_;
  std::map<std::uint32_t, Path> paths_;
  NetworkPath fallback_;  // where QUIC goes while no path is open
  // Ids of paths that are gone, so that a late CHALLENGE cannot open one
  // again: within kIdWindow of the highest id seen one by one (bit i: id
  // highest_id_ - i), every older id counts as gone.
  static constexpr std::uint32_t kIdWindow = 64;
  std::uint32_t highest_id_ = 0;
  std::uint64_t retired_bits_ = 0;
  std::uint32_t next_path_id_ = 1;
  std::deque<std::pair<NetworkPath, wire::Message>> queued_;
  std::vector<std::uint8_t> control_out_;
  std::deque<PathEvent> events_;
  std::deque<NatTraversalEvent> nat_events_;
  std::optional<UdpAddr> observed_external_;

  std::vector<UdpAddr> local_candidates_;
  std::vector<UdpAddr> remote_candidates_;
  std::uint32_t local_candidates_seq_ = 0;
  std::optional<std::uint32_t> remote_candidates_seq_;
  std::uint32_t round_ = 0;
  std::vector<ProbeTarget> probes_;
  std::uint32_t probe_round_ = 0;
  std::uint32_t opened_round_ = 0;
  std::vector<UdpAddr> opened_in_round_;  // remotes a path was opened toward in opened_round_
};

}  // namespace varrow::quic
