// The platform's rebindable UDP socket under the IP transports: bind,
// rebind to the same configured address, the current local address,
// batched non-blocking receive (recvmmsg, with receive offload) and
// non-blocking send with segmentation offload and an ECN codepoint, and the
// offload limits.
//
// A rebind keeps the port the socket has (the configured one, or the one
// drawn for port 0), so that peers keep reaching it. Event loops wait on
// `wait_handle`, an epoll set that holds whichever socket is current, so a
// registration made once outlives every rebind.
//
// Thread-safety: receiving, sending and rebinding may run on different
// threads at once; a rebind swaps the socket under an exclusive lock.
#pragma once

#include <atomic>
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
  std::optional<std::uint8_t> ecn;  // the two ECN bits of the IP header
};

class UdpSocket {
 public:
  // Errors: the system's, with its text.
  static support::Result<std::shared_ptr<UdpSocket>> bind(const SocketAddr& addr);
  ~UdpSocket();

  support::Result<SocketAddr> local_addr() const;
  // Binds a fresh socket on the configured address and the port this one
  // has (for port 0, a new port when that one is taken meanwhile) in place
  // of the old one. Errors: the system's; the socket then sends and
  // receives nothing (each call fails with that error) until a rebind
  // succeeds.
  support::Status rebind();
  // Up to bufs.size() datagrams (at most 64); none when nothing is waiting.
  support::Result<std::optional<std::size_t>> try_recv(std::span<std::span<std::uint8_t>> bufs,
                                                       std::span<RecvMeta> metas);
  // False when the socket buffer is full (try again when writable).
  support::Result<bool> try_send(const SocketAddr& dest, const std::optional<IpAddr>& src, const Transmit& t);

  std::size_t max_transmit_segments() const { return gso_ ? 64 : 1; }
  std::size_t max_receive_segments() const { return gro_ ? 64 : 1; }
  bool may_fragment() const { return false; }  // IP_PMTUDISC_PROBE keeps DF set
  // Readable whenever datagrams wait; the same descriptor for the socket's
  // life. Owned by the socket: register it, never close it.
  int wait_handle() const { return epfd_; }

 private:
  UdpSocket(SocketAddr configured, int fd, int epfd, std::uint16_t port);
  SocketAddr configured_;
  const int fd_;    // the number stays; the socket behind it changes with each rebind
  const int epfd_;  // holds fd_
  mutable std::shared_mutex mu_;
  std::uint16_t port_;                  // the port bound now
  std::optional<support::Error> lost_;  // the last rebind failed
  std::atomic<bool> gso_ = true;
  bool gro_ = true;
};

}  // namespace varrow::socket::transports
