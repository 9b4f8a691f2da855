#include "varrow/socket/quic_path_connection.h"

namespace varrow::socket {

bool QuicPathConnection::is_client() const {
  return conn_.side() == quic::Side::Client;
}

bool QuicPathConnection::has_path(PathId id) const {
  quic::Connection c = conn_;  // the path layer has no const access; a copy shares it
  return c.paths().has_path(id);
}

std::optional<quic::PathStats> QuicPathConnection::path_stats(PathId id) const {
  return conn_.path_stats(id);
}

// Application-initiated closes carry no error: the path is simply no longer
// wanted.
support::Status QuicPathConnection::close_path(PathId id) {
  return conn_.close_path(id, 0);
}

support::Result<quic::PathStatus> QuicPathConnection::set_path_status(PathId id,
                                                                      quic::PathStatus status) {
  return conn_.set_path_status(id, status);
}

support::Result<PathId> QuicPathConnection::open_path(const quic::NetworkPath& path,
                                                      quic::PathStatus status) {
  return conn_.open_path(path, status);
}

std::optional<quic::NetworkPath> QuicPathConnection::network_path(PathId id) const {
  return conn_.network_path(id);
}

support::Status QuicPathConnection::set_path_max_idle_timeout(PathId id,
                                                              std::chrono::milliseconds timeout) {
  return conn_.set_path_max_idle_timeout(id, timeout);
}

support::Result<std::vector<quic::UdpAddr>> QuicPathConnection::local_nat_candidates() const {
  return conn_.get_local_nat_traversal_addresses();
}

support::Result<std::vector<quic::UdpAddr>> QuicPathConnection::remote_nat_candidates() const {
  return conn_.get_remote_nat_traversal_addresses();
}

support::Status QuicPathConnection::add_nat_candidate(const quic::UdpAddr& addr) {
  return conn_.add_nat_traversal_address(addr);
}

support::Status QuicPathConnection::remove_nat_candidate(const quic::UdpAddr& addr) {
  return conn_.remove_nat_traversal_address(addr);
}

support::Result<std::vector<quic::UdpAddr>> QuicPathConnection::initiate_nat_traversal_round() {
  return conn_.initiate_nat_traversal_round();
}

std::uint64_t QuicPathConnection::stable_id() const {
  return conn_.stable_id();
}

support::async::BroadcastReceiver<quic::PathEvent> QuicPathConnection::subscribe_path_events() const {
  return conn_.subscribe_path_events();
}

support::async::BroadcastReceiver<quic::NatTraversalEvent> QuicPathConnection::subscribe_nat_traversal_events()
    const {
  return conn_.subscribe_nat_traversal_events();
}

namespace {
// Holds its own handle on the connection, not the adapter, so the wait
// survives the adapter. The path layer keeps its paths after the close, so
// their last statistics are still there to read.
boost::asio::awaitable<ConnectionClosed> wait_closed(quic::Connection conn) {
  quic::CloseInfo info = co_await conn.closed();
  ConnectionClosed out{std::move(info), {}};
  for (auto id : conn.paths().open_path_ids()) {
    if (auto stats = conn.path_stats(id)) out.report.path_stats.emplace(id, *stats);
  }
  co_return out;
}
}  // namespace

boost::asio::awaitable<ConnectionClosed> QuicPathConnection::closed() const {
  return wait_closed(conn_);
}

support::Status QuicPathConnection::ping_path(PathId id) {
  return conn_.ping_path(id);
}

}  // namespace varrow::socket
