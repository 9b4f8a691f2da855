#include "varrow/socket/remote_map/select_path.h"

#include "support/log.h"
#include "varrow/quic/error.h"

namespace varrow::socket {

namespace {

constexpr std::string_view kTarget = "varrow::socket::remote_map";

std::string_view status_text(quic::PathStatus s) { return s == quic::PathStatus::Available ? "Available" : "Backup"; }

std::string optional_path_debug(const std::optional<transports::FourTuple>& p) {
  return p ? fmt::format("Some({})", *p) : std::string("None");
}

// A dialed connection's first path is addressed to the remote's endpoint-id
// mapped address, so everything QUIC sends on it takes a detour through the
// remote's actor (a copy and a channel hop per transmit) before it leaves on
// the selected path anyway. Once the selected path is open on the connection
// that first path steps back to backup, and QUIC sends on the selected path
// directly; the path layer still falls back to it when nothing else is open.
void step_back_first_path(const EndpointId& remote, ConnId conn_id, const ConnectionState& conn_state,
                          PathConnection& conn, const transports::FourTuple& selected) {
  constexpr PathId kFirstPath = 0;
  if (conn_state.path_id_map.contains(kFirstPath) || !conn.has_path(kFirstPath)) return;
  bool selected_open = false;
  for (const auto& [path_id, network_path] : conn_state.path_id_map)
    selected_open = selected_open || (network_path == selected && conn.has_path(path_id));
  if (!selected_open) return;
  auto prev = conn.set_path_status(kFirstPath, quic::PathStatus::Backup);
  if (!prev) {
    QIV_WARN(kTarget, "set_status failed error={} network_path=mapped status=Backup", prev.error());
    return;
  }
  if (*prev != quic::PathStatus::Backup)
    QIV_DEBUG("varrow::_events::path::set_status", "remote={} conn_id={} path_id=0 network_path=mapped status=Backup prev_status={}",
              remote.fmt_short(), conn_id, status_text(*prev));
}

void apply_selected_path(PathSelectionState& state) {
  if (!state.selected_path) return;
  const transports::FourTuple selected = *state.selected_path;
  for (auto& [conn_id, conn_state] : state.connections) {
    auto conn = conn_state.handle.lock();
    if (!conn) continue;
    state.open_path_on_conn(conn_id, conn_state, conn, selected);

    std::size_t direct_paths = 0;
    for (const auto& [_, path] : conn_state.path_id_map) direct_paths += path.is_ip() ? 1 : 0;
    for (const auto& [path_id, network_path] : conn_state.path_id_map) {
      if (!conn->has_path(path_id)) continue;
      // A client keeps one direct path: the others are closed here, and leave
      // the map only when the QUIC layer reports them abandoned.
      if (conn->is_client() && network_path.is_ip() && network_path != selected && direct_paths >= 2) {
        QIV_TRACE(kTarget, "closing direct path path_fourtuple={} conn_id={} path_id={}", network_path, conn_id,
                  path_id);
        auto closed = conn->close_path(path_id);
        if (!closed) {
          if (closed.error().is(quic::PathOpError::MultipathNotNegotiated))
            QIV_ERROR(kTarget, "multipath not negotiated");
          else if (closed.error().is(quic::PathOpError::LastOpenPath))
            QIV_ERROR(kTarget, "could not close last open path");
          // A path that is closed already needs nothing more.
        }
        continue;
      }
      set_path_status(state.endpoint_id, state.selected_path, conn_id, *conn, path_id, network_path);
    }
    step_back_first_path(state.endpoint_id, conn_id, conn_state, *conn, selected);
    conn_state.path_state.record_selected(selected);
  }
}

}  // namespace

void select_path(PathSelectionState& state) {
  PathSelection selection = state.path_selector.select(PathSelectionContext(state.connections, state.selected_path));
  if (selection.empty() || (state.selected_path && *state.selected_path == *selection.path())) {
    QIV_TRACE(kTarget, "keeping current path current_path={}", optional_path_debug(state.selected_path));
  } else {
    auto prev = std::exchange(state.selected_path, selection.path());
    QIV_DEBUG("varrow::_events::path::selected", "remote={} network_path={} prev_network_path={}",
              state.endpoint_id.fmt_short(), *state.selected_path,
              prev ? prev->to_string() : std::string("None"));
  }
  apply_selected_path(state);
}

void set_path_status(const EndpointId& remote, const std::optional<transports::FourTuple>& selected_path, ConnId conn_id,
                     PathConnection& conn, PathId path_id, const transports::FourTuple& network_path) {
  auto status = selected_path && *selected_path == network_path ? quic::PathStatus::Available : quic::PathStatus::Backup;
  auto prev = conn.set_path_status(path_id, status);
  if (!prev) {
    QIV_WARN(kTarget, "set_status failed error={} network_path={} status={}", prev.error(), network_path,
             status_text(status));
    return;
  }
  if (*prev == status) return;
  QIV_DEBUG("varrow::_events::path::set_status", "remote={} conn_id={} path_id={} network_path={} status={} prev_status={}",
            remote.fmt_short(), conn_id, path_id, network_path, status_text(status), status_text(*prev));
}

}  // namespace varrow::socket
