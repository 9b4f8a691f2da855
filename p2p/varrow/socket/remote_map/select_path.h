// Applying path selection inside one remote state actor: ask the selector,
// record the selected path, and then, on every connection, make sure the
// selected path is open, close redundant direct paths (client side only),
// mark the selected path available and every other path backup, and tell
// the connection's path watcher which path is selected.
//
// Thread-safety: runs on the remote state actor's task; the only shared
// objects are the QUIC connections (their own locking) and the immutable
// selector.
#pragma once

#include <functional>
#include <optional>

#include "varrow/key.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/path_selection.h"
#include "varrow/socket/remote_map/connection_state.h"

namespace varrow::socket {

// Makes sure `conn` has, or is opening, a path for `path`.
using OpenPathOnConn =
    std::function<void(ConnId, ConnectionState&, const ConnHandle& conn, const transports::FourTuple& path)>;

// The parts of a remote state actor's state that path selection works on.
struct PathSelectionState {
  const EndpointId& endpoint_id;
  ConnectionTable& connections;
  std::optional<transports::FourTuple>& selected_path;
  const PathSelector& path_selector;
  OpenPathOnConn open_path_on_conn;
};

// Chooses the selected path and applies it (see above). Re-asserts the
// current choice when the selector proposes no change.
void select_path(PathSelectionState& state);

// Sets one path's status: available for the selected path, backup for
// every other (also while nothing is selected). Failures are logged.
void set_path_status(const EndpointId& remote, const std::optional<transports::FourTuple>& selected_path, ConnId conn_id,
                     PathConnection& conn, PathId path_id, const transports::FourTuple& network_path);

}  // namespace varrow::socket
