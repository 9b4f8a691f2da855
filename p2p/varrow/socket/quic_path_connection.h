// The QUIC transport's connection handle seen through PathConnection, so
// that the remote state actor's path code runs over real connections. The
// actor keeps only a weak handle (`weak_path_connection`): once whoever
// owns the adapter drops it, the actor's upgrades fail and the connection
// is skipped as gone.
//
// Thread-safety: as quic::Connection, every call on the endpoint's strand.
#pragma once

#include <memory>

#include "varrow/quic/endpoint.h"
#include "varrow/socket/path_connection.h"

namespace varrow::socket {

class QuicPathConnection final : public PathConnection {
 public:
  explicit QuicPathConnection(quic::Connection conn) : conn_(std::move(conn)) {}

  const quic::Connection& connection() const { return conn_; }

  bool is_client() const override;
  bool has_path(PathId id) const override;
  std::optional<quic::PathStats> path_stats(PathId id) const override;
  support::Status close_path(PathId id) override;
  support::Result<quic::PathStatus> set_path_status(PathId id, quic::PathStatus status) override;
  support::Result<PathId> open_path(const quic::NetworkPath& path,
                                    quic::PathStatus status) override;
  std::optional<quic::NetworkPath> network_path(PathId id) const override;
  support::Status set_path_max_idle_timeout(PathId id, std::chrono::milliseconds timeout) override;
  support::Result<std::vector<quic::UdpAddr>> local_nat_candidates() const override;
  support::Result<std::vector<quic::UdpAddr>> remote_nat_candidates() const override;
  support::Status add_nat_candidate(const quic::UdpAddr& addr) override;
  support::Status remove_nat_candidate(const quic::UdpAddr& addr) override;
  support::Result<std::vector<quic::UdpAddr>> initiate_nat_traversal_round() override;
  std::uint64_t stable_id() const override;
  support::async::BroadcastReceiver<quic::PathEvent> subscribe_path_events() const override;
  support::async::BroadcastReceiver<quic::NatTraversalEvent> subscribe_nat_traversal_events() const override;
  boost::asio::awaitable<ConnectionClosed> closed() const override;
  support::Status ping_path(PathId id) override;

 private:
  quic::Connection conn_;
};

inline ConnHandle make_path_connection(quic::Connection conn) {
  return std::make_shared<QuicPathConnection>(std::move(conn));
}

}  // namespace varrow::socket
