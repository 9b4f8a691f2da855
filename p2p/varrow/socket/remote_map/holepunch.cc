/*
 * Decides when a NAT-traversal round starts for one remote and keeps a connection's advertised
 * candidates in step with the wanted set. trigger_holepunching picks a connection, compares the
 * current candidates with those of the last started round, and either writes a later time to
 * scheduled_holepunch or calls do_holepunching. That starts the round and records it, or schedules
 * a short retry. Nothing here waits: the scheduled time is merely stored in the shared state for
 * the caller to act on.
 */
#include "varrow/socket/remote_map/holepunch.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "support/log.h"
#include "varrow/quic/error.h"

namespace varrow::socket {
namespace {

constexpr std::string_view kTarget = "varrow::socket::remote_map";

CandidateSet to_set(const std::vector<quic::UdpAddr>& addrs) {
  CandidateSet out;
  for (const auto& a : addrs) out.insert(a.to_socket_addr());
  return out;
}

std::string show(const CandidateSet& s) {
  return fmt::format("{{{}}}", fmt::join(s, ", "));
}

bool subset(const CandidateSet& a, const CandidateSet& b) {
  // Ranges::includes needs both inputs sorted the same way, which two sets of one type give.
  return std::ranges::includes(b, a);
}

// Errors that may pass by themselves: the remote has not sent candidates
// yet, or none of the probed pairs got a path.
bool retryable(const support::Error& e) {
  return e.is(quic::NatTraversalError::NotEnoughAddresses) ||
         e.is(quic::NatTraversalError::FailedToEstablishPaths);
}

}  // namespace

std::string HolepunchAttempt::debug() const {
  return fmt::format(
      "HolepunchAttempt {{ when: {}ns, local_candidates: {}, remote_candidates: {} }}",
      when.time_since_epoch().count(), show(local_candidates), show(remote_candidates));
}

void update_qnt_candidates(PathConnection& conn, const CandidateSet& wanted) {
  // Compare in the transport's form: it keeps no IPv6 flow information, so
  // an address that carries some would otherwise be added and removed again.
  CandidateSet desired;
  for (const auto& a : wanted) desired.insert(quic::UdpAddr::from(a).to_socket_addr());
  auto advertised_list = conn.local_nat_candidates();
  // Without the advertised set there is no difference to work out, so nothing is added or removed.
  if (!advertised_list) {
    QIV_WARN(kTarget, "failed to get local nat candidates: {}", advertised_list.error());
    return;
  }
  CandidateSet advertised = to_set(*advertised_list);
  // Adding before removing means that a complete change of addresses does not pass through an
  // empty set, as long as an addition succeeds.
  for (const auto& a : desired) {
    if (advertised.contains(a)) continue;
    if (auto s = conn.add_nat_candidate(quic::UdpAddr::from(a)); !s)
      QIV_WARN(kTarget, "failed adding local addr: {}", s.error());
  }
  for (const auto& a : advertised) {
    if (desired.contains(a)) continue;
    if (auto s = conn.remove_nat_candidate(quic::UdpAddr::from(a)); !s)
      QIV_WARN(kTarget, "failed removing local addr: {}", s.error());
  }
  QIV_TRACE(kTarget, "updated local QNT addresses direct_addrs={}", show(desired));
}

void trigger_holepunching(HolepunchState& state) {
  if (state.connections.empty()) {
    QIV_TRACE(kTarget, "not holepunching: no connections");
    return;
  }
  std::optional<ConnId> chosen_id;
  ConnHandle chosen;
  for (const auto& [id, cs] : state.connections) {
    // The table is unordered, so the whole of it is scanned for the smallest id. With ids 9 and 5
    // both live clients, 5 wins whichever comes first.
    if (chosen_id && *chosen_id < id) continue;
    auto conn = cs.handle.lock();
    if (!conn || !conn->is_client()) continue;
    chosen_id = id;
    // The strong handle keeps the connection alive until the round has been started.
    chosen = std::move(conn);
  }
  if (!chosen) {
    QIV_TRACE(kTarget, "not holepunching: no client connection");
    return;
  }
  auto remote_list = chosen->remote_nat_candidates();
  if (!remote_list) {
    QIV_WARN(kTarget, "failed to get nat candidate addresses: {}", remote_list.error());
    return;
  }
  CandidateSet remote = to_set(*remote_list);
  CandidateSet local = state.local_candidates();
  if (const auto& last = state.last_holepunch) {
    QIV_TRACE(kTarget,
              "candidates to holepunch? last_hp={} local_candidates={} remote_candidates={}",
              last->debug(), show(local), show(remote));
    Instant next = last->when + kHolepunchInterval;
    Instant now = state.clock();
    // Subset rather than equality: losing a candidate is no reason for a new round, gaining one
    // is. For a last round at 100 s and unchanged sets, a call at 102 s is put off to 105 s, while
    // one at exactly 105 s goes ahead.
    if (subset(remote, last->remote_candidates) && subset(local, last->local_candidates) &&
        now < next) {
      state.scheduled_holepunch = next;
      QIV_TRACE(kTarget, "not holepunching: no new addresses scheduled_in={}ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
      return;
    }
  }
  do_holepunching(state, *chosen);
}

void do_holepunching(HolepunchState& state, PathConnection& conn) {
  state.metrics.holepunch_attempts.inc();
  // Copied before the round starts, so the record holds the local addresses as they were at that
  // point.
  CandidateSet local = state.local_candidates();
  auto probed = conn.initiate_nat_traversal_round();
  if (probed) {
    CandidateSet remote = to_set(*probed);
    QIV_DEBUG("varrow::_events::qnt::init", "remote={} local_candidates={} remote_candidates={}",
              state.endpoint_id.fmt_short(), show(local), show(remote));
    // The remote set recorded is the one the transport returned for this round, not the list read
    // in trigger_holepunching. Later triggers measure new candidates against it.
    state.last_holepunch = HolepunchAttempt{state.clock(), std::move(local), std::move(remote)};
    return;
  }
  QIV_DEBUG(kTarget, "failed to initiate NAT traversal: {}", probed.error());
  // Any other error leaves the schedule untouched. Neither kind of failure updates last_holepunch,
  // so the 5 s window is not restarted by a start that failed.
  if (retryable(probed.error())) {
    state.scheduled_holepunch = state.clock() + kHolepunchRetry;
    QIV_TRACE(kTarget, "holepunching retry scheduled_in={}ms", kHolepunchRetry.count());
  }
}

}  // namespace varrow::socket
