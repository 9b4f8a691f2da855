#include "varrow/socket/remote_map/open_path.h"

#include <algorithm>

#include "support/log.h"
#include "varrow/quic/error.h"
#include "varrow/socket/remote_map/select_path.h"

namespace varrow::socket {
namespace {

constexpr std::string_view kTarget = "varrow::socket::remote_map";

std::string_view status_name(quic::PathStatus s) {
  return s == quic::PathStatus::Available ? "Available" : "Backup";
}

bool retryable(const support::Error& e) {
  return e.is(quic::PathError::MaxPathIdReached) || e.is(quic::PathError::RemoteCidsExhausted);
}

}  // namespace

void open_path_on_conn(OpenPathState& state, ConnId conn_id, ConnectionState& cs,
                       const ConnHandle& conn, const transports::FourTuple& path) {
  if (!conn->is_client()) return;
  for (const auto& [_, known] : cs.path_id_map)
    if (known == path) return;
  quic::NetworkPath mapped = state.mapped_addrs.to_mapped_tuple(path);
  auto status = state.selected_path && *state.selected_path == path ? quic::PathStatus::Available
                                                                    : quic::PathStatus::Backup;
  auto opened = conn->open_path(mapped, status);
  if (opened) {
    QIV_TRACE(kTarget, "opening new path conn_id={} path_id={} path_status={}", conn_id, *opened,
              status_name(status));
    return;
  }
  if (retryable(opened.error())) {
    state.scheduled_open_path = state.clock() + kOpenPathRetry;
    if (std::ranges::find(state.pending_open_paths, path) == state.pending_open_paths.end())
      state.pending_open_paths.push_back(path);
    QIV_TRACE(kTarget, "scheduling open_path open_4tuple={} ret={}", path, opened.error());
    return;
  }
  QIV_WARN(kTarget, "Opening path failed ret={}", opened.error());
}

void open_path_on_all_conns(OpenPathState& state, const transports::FourTuple& path) {
  for (auto& [id, cs] : state.connections)
    if (auto conn = cs.handle.lock()) open_path_on_conn(state, id, cs, conn, path);
}

std::optional<transports::FourTuple> register_and_configure_path(OpenPathState& state,
                                                                 ConnId conn_id,
                                                                 ConnectionState& cs,
                                                                 PathConnection& conn,
                                                                 PathId path_id) {
  auto net = conn.network_path(path_id);
  if (!net) return std::nullopt;
  auto path = state.mapped_addrs.to_transport_tuple(*net);
  if (!path) return std::nullopt;
  QIV_DEBUG("varrow::_events::path::open", "remote={} conn_id={} path_id={} network_path={}",
            state.endpoint_id.fmt_short(), conn_id, path_id, *path);

  switch (path->kind()) {
    case transports::FourTuple::Kind::Ip:
      state.metrics.paths_direct.inc();
      if (!cs.had_direct_path) {
        cs.had_direct_path = true;
        state.metrics.num_conns_direct.inc();
      }
      break;
    case transports::FourTuple::Kind::Relay:
      state.metrics.paths_relay.inc();
      break;
    case transports::FourTuple::Kind::Custom:
      state.metrics.paths_custom.inc();
      break;
  }
  cs.path_id_map.insert_or_assign(path_id, *path);

  if (auto live = cs.handle.lock(); live && live->has_path(path_id))
    cs.path_state.record_opened(WeakPathHandle{live, path_id}, *path);

  if (path->is_relay())
    if (auto s = conn.set_path_max_idle_timeout(path_id, kRelayPathIdleTimeout); !s)
      QIV_DEBUG(kTarget, "failed to set relay path idle timeout e={}", s.error());

  set_path_status(state.endpoint_id, state.selected_path, conn_id, conn, path_id, *path);
  state.remote_path_state.opened_path(path->remote());
  return path;
}

}  // namespace varrow::socket
