// What the socket's path code needs of one QUIC connection: its side, its
// paths by id with their statistics, closing a path and setting its status.
// The QUIC transport's connection handle is adapted to this interface; the
// remote state actor holds connections weakly and upgrades them for each
// use, so a connection the application dropped is simply skipped.
//
// Thread-safety: as the adapted connection (its own locking or strand).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "support/error.h"
#include "varrow/quic/path_layer.h"

namespace varrow::socket {

using PathId = std::uint32_t;

class PathConnection {
 public:
  virtual ~PathConnection() = default;

  // Only the client side of a connection opens and closes paths by choice.
  virtual bool is_client() const = 0;
  virtual bool has_path(PathId id) const = 0;
  // None once the connection no longer knows the path.
  virtual std::optional<quic::PathStats> path_stats(PathId id) const = 0;
  // Errors: quic::PathOpError::MultipathNotNegotiated, LastOpenPath, ClosedPath.
  virtual support::Status close_path(PathId id) = 0;
  // Sets the path's status; returns the previous one. Errors: quic::PathOpError.
  virtual support::Result<quic::PathStatus> set_path_status(PathId id, quic::PathStatus status) = 0;
};

using ConnHandle = std::shared_ptr<PathConnection>;
using WeakConnHandle = std::weak_ptr<PathConnection>;

// One path of a connection, without keeping the connection alive.
struct WeakPathHandle {
  WeakConnHandle conn;
  PathId id = 0;
};

// What a closed connection reports: the final statistics of its paths.
struct ConnectionCloseReport {
  std::map<PathId, quic::PathStats> path_stats;
};

}  // namespace varrow::socket
