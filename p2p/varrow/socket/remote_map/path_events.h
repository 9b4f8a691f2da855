// The remote state actor's handling of the QUIC transport's path events,
// merged from all its connections: an established path is registered and a
// new path selection runs; an abandoned path is forgotten by its connection,
// its watcher and, when no other path of that connection reaches the same
// remote address, by the remote path state, and a selection runs; a
// registered path's first round-trip time, measured after it was
// registered, makes a selection run. Other events are only logged. A lag
// notice is logged and nothing is resynchronised.
//
// Thread-safety: runs on the remote state actor's task, one event at a time.
#pragma once

#include <functional>
#include <string>

#include "support/async/broadcast.h"
#include "varrow/quic/path_layer.h"
#include "varrow/socket/remote_map/open_path.h"

namespace varrow::socket {

using PathEventItem = support::async::Received<quic::PathEvent>;

// The event's debug form for logs.
std::string path_event_debug(const quic::PathEvent& event);

// `select_path` runs the actor's path selection.
void handle_path_event(OpenPathState& state, const std::function<void()>& select_path,
                       ConnId conn_id, const PathEventItem& item);

}  // namespace varrow::socket
