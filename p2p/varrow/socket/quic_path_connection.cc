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

}  // namespace varrow::socket
