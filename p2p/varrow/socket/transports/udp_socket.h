// The platform's rebindable UDP socket under the IP transports: bind,
// rebind to the same configured address, the current local address,
// batched non-blocking receive (recvmmsg, with receive offload) and
// non-blocking send with segmentation offload, and the offload limits.
//
// Thread-safety: receiving, sending and rebinding may run on different
// threads at once; a rebind swaps the descriptor under an exclusive lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "support/error.h"
#include "varrow/addr/socket_addr.h"

namespace varrow::socket::transports {

// Where one received datagram (or run of equal segments) came from.
struct RecvMeta {
  SocketAddr source;
  std::size_t len = 0;
  std::size_t stride = 0;  // segment size; == len for a single datagram
  std::optional<IpAddr> dst_ip;
};

// An outgoing transmit as the transports get it (destination and source
// travel in the network path).
struct Transmit {
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
  std::optional<std::uint8_t> ecn;
};

class UdpSocket {
 public:
  // Errors: the system's, with its text.
  static support::Result<std::shared_ptr<UdpSocket>> bind(const SocketAddr& addr);
  ~UdpSocket();

  support::Result<SocketAddr> local_addr() const;
  // Binds a fresh socket to the configured address (a port that was 0 is
  // chosen anew) and replaces the old one.
  support::Status rebind();
  // Up to bufs.size() datagrams; none when nothing is waiting.
  support::Result<std::optional<std::size_t>> try_recv(std::span<std::span<std::uint8_t>> bufs,
                                                       std::span<RecvMeta> metas);
  // False when the socket buffer is full (try again when writable).
  support::Result<bool> try_send(const SocketAddr& dest, const std::optional<IpAddr>& src, const Transmit& t);

  std::size_t max_transmit_segments() const { return gso_ ? 64 : 1; }
  std::size_t max_receive_segments() const { return gro_ ? 64 : 1; }
  bool may_fragment() const { return false; }  // IP_PMTUDISC_PROBE keeps DF set
  int native_handle() const;

 private:
  UdpSocket(SocketAddr configured, int fd);
  SocketAddr configured_;
  mutable std::shared_mutex mu_;
  int fd_ = -1;
  bool gso_ = true;
  bool gro_ = true;
};

}  // namespace varrow::socket::transports
