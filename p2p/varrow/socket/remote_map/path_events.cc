#include "varrow/socket/remote_map/path_events.h"

#include <variant>

#include "support/log.h"

namespace varrow::socket {
namespace {

constexpr std::string_view kTarget = "varrow::socket::remote_map";

std::string stats_debug(const quic::PathStats& s) {
  return fmt::format(
      "PathStats {{ rtt: {}ns, sent_packets: {}, recv_packets: {}, lost_pings: {} }}",
      s.rtt.count(), s.sent_packets, s.recv_packets, s.lost_pings);
}

}  // namespace

std::string path_event_debug(const quic::PathEvent& e) {
  using Kind = quic::PathEvent::Kind;
  switch (e.kind) {
    case Kind::Established:
      return fmt::format("Established {{ id: {} }}", e.path_id);
    case Kind::Abandoned:
      return fmt::format("Abandoned {{ id: {}, reason: {} }}", e.path_id,
                         quic::to_string(e.reason));
    case Kind::Discarded:
      return fmt::format("Discarded {{ id: {}, path_stats: {} }}", e.path_id, stats_debug(e.stats));
    case Kind::RemoteStatus:
      return fmt::format("RemoteStatus {{ id: {}, status: {} }}", e.path_id,
                         e.status == quic::PathStatus::Available ? "Available" : "Backup");
    case Kind::ObservedAddr:
      return fmt::format("ObservedAddr {{ id: {}, addr: {} }}", e.path_id, e.addr);
    case Kind::RttKnown:
      return fmt::format("RttKnown {{ id: {} }}", e.path_id);
  }
  std::abort();
}

void handle_path_event(OpenPathState& state, const std::function<void()>& select_path,
                       ConnId conn_id, const PathEventItem& item) {
  if (std::holds_alternative<support::async::Lagged>(item)) {
    QIV_WARN(kTarget, "missed a PathEvent, RemoteStateActor lagging");
    return;
  }
  const auto& event = std::get<quic::PathEvent>(item);
  auto it = state.connections.find(conn_id);
  if (it == state.connections.end()) {
    QIV_TRACE(kTarget, "event for removed connection conn_id={} event={}", conn_id,
              path_event_debug(event));
    return;
  }
  ConnectionState& cs = it->second;
  ConnHandle conn = cs.handle.lock();
  if (!conn) {
    QIV_TRACE(kTarget, "event for closed connection conn_id={} event={}", conn_id,
              path_event_debug(event));
    return;
  }
  QIV_TRACE(kTarget, "path event conn_id={} event={}", conn_id, path_event_debug(event));

  switch (event.kind) {
    case quic::PathEvent::Kind::Established:
      if (!conn->has_path(event.path_id)) {
        QIV_TRACE(kTarget, "path open event for unknown path");
        return;
      }
      register_and_configure_path(state, conn_id, cs, *conn, event.path_id);
      select_path();
      return;
    case quic::PathEvent::Kind::Abandoned: {
      auto node = cs.path_id_map.extract(event.path_id);
      if (!node) {
        QIV_DEBUG(kTarget, "path not in path_id_map id={}", event.path_id);
        return;
      }
      const transports::FourTuple& removed = node.mapped();
      cs.path_state.record_abandoned(event.path_id, conn);
      // Another path of this connection to the same address keeps it open.
      bool still_reached = false;
      for (const auto& [_, other] : cs.path_id_map)
        if (other.remote_transport_addr() == removed.remote_transport_addr()) still_reached = true;
      if (!still_reached) state.remote_path_state.abandoned_path(removed.remote());
      QIV_DEBUG("varrow::_events::path::abandoned",
                "remote={} conn_id={} path_id={} network_path={} reason={}",
                state.endpoint_id.fmt_short(), conn_id, event.path_id, removed,
                quic::to_string(event.reason));
      select_path();
      return;
    }
    case quic::PathEvent::Kind::RttKnown:
      // A path registered before it could be ranked (the first path above
      // all, taken with its connection before its first ping came back):
      // nothing else would make selection look at it again.
      if (cs.path_id_map.contains(event.path_id)) select_path();
      return;
    case quic::PathEvent::Kind::Discarded:
      QIV_TRACE(kTarget, "path discarded id={} path_stats={}", event.path_id,
                stats_debug(event.stats));
      return;
    case quic::PathEvent::Kind::RemoteStatus:
    case quic::PathEvent::Kind::ObservedAddr:
      return;
  }
}

}  // namespace varrow::socket
