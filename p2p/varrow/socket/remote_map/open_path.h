// Growing a remote's connections by paths: opening a path to a chosen
// four-tuple (client side only; refusals for lack of path ids or of the
// remote's connection ids are retried 333 ms after the latest one, on every
// connection), and registering a path QUIC reports as opened: the
// connection's path-id map, the counters, its watcher, a longer idle time
// for relay paths, its status and the remote path state.
//
// Thread-safety: runs on the remote state actor's task; the QUIC
// connections, the mapped-address maps, the watchers and the counters carry
// their own synchronisation.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "varrow/key.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/remote_map/connection_state.h"
#include "varrow/socket/remote_map/mapped_addrs.h"
#include "varrow/socket/remote_map/path_state.h"

namespace varrow::socket {

inline constexpr std::chrono::milliseconds kOpenPathRetry{333};
inline constexpr std::chrono::seconds kRelayPathIdleTimeout{30};

// The parts of a remote state actor's state that opening and registering
// paths work on.
struct OpenPathState {
  const EndpointId& endpoint_id;
  ConnectionTable& connections;
  const std::optional<transports::FourTuple>& selected_path;
  // Four-tuples refused for a reason that may pass; each at most once.
  std::deque<transports::FourTuple>& pending_open_paths;
  std::optional<Instant>& scheduled_open_path;
  SocketMetrics& metrics;
  const MappedAddrs& mapped_addrs;
  RemotePathState& remote_path_state;
  Clock clock;
};

// Asks `conn` to open a path to `path` unless it is the server side or
// already has one there; never waits for the outcome.
void open_path_on_conn(OpenPathState& state, ConnId conn_id, ConnectionState& cs,
                       const ConnHandle& conn, const transports::FourTuple& path);

// The same on every live connection of the remote.
void open_path_on_all_conns(OpenPathState& state, const transports::FourTuple& path);

// Takes path `path_id` of `conn` into the bookkeeping; returns its
// four-tuple, or none when the path has no network path any more or its
// addresses cannot be translated (then nothing changes).
std::optional<transports::FourTuple> register_and_configure_path(OpenPathState& state,
                                                                 ConnId conn_id,
                                                                 ConnectionState& cs,
                                                                 PathConnection& conn,
                                                                 PathId path_id);

}  // namespace varrow::socket
