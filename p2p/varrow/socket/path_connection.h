// What the socket's path code needs of one QUIC connection: its side, its
// paths by id with their statistics and network paths, opening and closing
// paths, their status and idle time, and the NAT-traversal candidates and
// rounds. `QuicPathConnection` (quic_path_connection.h) adapts the QUIC
// transport's connection handle to it.
// The QUIC transport's connection handle is adapted to this interface; the
// remote state actor holds connections weakly and upgrades them for each
// use, so a connection the application dropped is simply skipped.
//
// Thread-safety: as the adapted connection (its own locking or strand),
// except `path_stats`, which any thread may call: path snapshots handed to
// the application read round-trip times through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/broadcast.h"
#include "support/error.h"
#include "varrow/quic/error.h"
#include "varrow/quic/net_path.h"
#include "varrow/quic/path_layer.h"

namespace varrow::socket {

using PathId = std::uint32_t;

// What a closed connection reports: the final statistics of its paths.
struct ConnectionCloseReport {
  std::map<PathId, quic::PathStats> path_stats;
};

// The end of a connection: why it closed, and its paths' last statistics.
struct ConnectionClosed {
  quic::CloseInfo info;
  ConnectionCloseReport report;
};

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

  // Opens a path unless one to `path` exists; answers at once with the id of
  // the opening or open path, or a refusal (quic::PathError).
  virtual support::Result<PathId> open_path(const quic::NetworkPath& path,
                                            quic::PathStatus status) = 0;
  // None once the path is gone.
  virtual std::optional<quic::NetworkPath> network_path(PathId id) const = 0;
  // Errors: quic::PathOpError.
  virtual support::Status set_path_max_idle_timeout(PathId id,
                                                    std::chrono::milliseconds timeout) = 0;

  // NAT traversal. Errors: quic::NatTraversalError.
  virtual support::Result<std::vector<quic::UdpAddr>> local_nat_candidates() const = 0;
  virtual support::Result<std::vector<quic::UdpAddr>> remote_nat_candidates() const = 0;
  virtual support::Status add_nat_candidate(const quic::UdpAddr& addr) = 0;
  virtual support::Status remove_nat_candidate(const quic::UdpAddr& addr) = 0;
  // Starts a round; the remote candidates it probes.
  virtual support::Result<std::vector<quic::UdpAddr>> initiate_nat_traversal_round() = 0;

  // What the remote state actor follows. The stable id is the same for
  // every handle of the connection and is not reused while it lives.
  virtual std::uint64_t stable_id() const = 0;
  // Bounded event streams; a subscriber that falls behind gets a lag notice.
  virtual support::async::BroadcastReceiver<quic::PathEvent> subscribe_path_events() const = 0;
  virtual support::async::BroadcastReceiver<quic::NatTraversalEvent> subscribe_nat_traversal_events() const = 0;
  // Completes once the connection has closed. The wait does not keep this
  // object alive, so it may outlive the handle it was made from.
  virtual boost::asio::awaitable<ConnectionClosed> closed() const = 0;
  // Asks the remote to answer on the path at once. Errors: quic::PathOpError.
  virtual support::Status ping_path(PathId id) = 0;
};

using ConnHandle = std::shared_ptr<PathConnection>;
using WeakConnHandle = std::weak_ptr<PathConnection>;

// One path of a connection, without keeping the connection alive.
struct WeakPathHandle {
  WeakConnHandle conn;
  PathId id = 0;
};

}  // namespace varrow::socket
