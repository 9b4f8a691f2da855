// Holepunching inside one remote state actor: keeping the NAT-traversal
// candidates each connection advertises equal to the endpoint's direct
// addresses, and starting NAT-traversal rounds on the client side. With
// unchanged candidates a round starts at most once per 5 s; new candidates
// on either side start one at once; a start that fails for lack of
// addresses or paths is tried again 100 ms later. The QUIC transport runs
// the round itself; paths it opens arrive later as path events.
//
// Thread-safety: runs on the remote state actor's task.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "varrow/addr/socket_addr.h"
#include "varrow/key.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/remote_map/connection_state.h"
#include "varrow/socket/remote_map/path_state.h"

namespace varrow::socket {

using CandidateSet = std::set<SocketAddr>;

inline constexpr std::chrono::seconds kHolepunchInterval{5};
inline constexpr std::chrono::milliseconds kHolepunchRetry{100};
inline constexpr int kHolepunchFollowUps = 3;

// The last round that was started successfully.
struct HolepunchAttempt {
  Instant when;
  CandidateSet local_candidates;
  CandidateSet remote_candidates;
  std::string debug() const;
};

// The parts of a remote state actor's state that holepunching works on.
struct HolepunchState {
  const EndpointId& endpoint_id;
  ConnectionTable& connections;
  std::optional<HolepunchAttempt>& last_holepunch;
  std::optional<Instant>& scheduled_holepunch;
  SocketMetrics& metrics;
  // The endpoint's current direct addresses (empty while unknown).
  std::function<CandidateSet()> local_candidates;
  Clock clock;
};

// Makes `conn` advertise exactly `desired`: all additions first, then all
// removals. Failures are logged; the other addresses are still applied.
void update_qnt_candidates(PathConnection& conn, const CandidateSet& desired);

// Starts a round on the live client connection with the smallest ConnId if
// the candidates changed or the last round is 5 s old; otherwise defers it
// to the end of those 5 s through `scheduled_holepunch`.
void trigger_holepunching(HolepunchState& state);

// Starts one round on `conn` and records it.
void do_holepunching(HolepunchState& state, PathConnection& conn);

}  // namespace varrow::socket
