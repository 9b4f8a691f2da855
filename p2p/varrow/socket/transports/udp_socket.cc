/*
 * Wraps one non-blocking UDP socket whose descriptor number stays fixed while the socket behind it
 * can be replaced. bind opens the socket, learns its port and puts it in an epoll set; rebind
 * swaps a new socket under the same number and registers it again. Receiving and sending turn
 * addresses, segment sizes and ECN bits into control messages and back. They hold mu_ shared
 * around the system call, rebind holds it exclusively, and lost_ carries the error of a failed
 * rebind to later calls until another rebind succeeds.
 */
#include "varrow/socket/transports/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace varrow::socket::transports {

namespace {

// Returns the size of the family's own struct, since bind and sendmsg need that length beside the
// pointer. Address octets are already in network order and are copied as they stand; the port and
// flow info are swapped from host order.
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port());
    auto o = a.ip().v4_octets();
    std::memcpy(&s->sin_addr, o.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port());
  s->sin6_flowinfo = htonl(a.flowinfo());
  s->sin6_scope_id = a.scope_id();
  std::memcpy(&s->sin6_addr, a.ip().v6_octets().data(), 16);
  return sizeof(sockaddr_in6);
}

// Whatever is not AF_INET is read as IPv6, which holds because open_bound creates sockets of these
// two families only.
SocketAddr from_sockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    Ipv4Bytes o;
    std::memcpy(o.data(), &s->sin_addr, 4);
    return SocketAddr::v4(o, ntohs(s->sin_port));
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
  Ipv6Bytes o;
  std::memcpy(o.data(), &s->sin6_addr, 16);
  return SocketAddr::v6(o, ntohs(s->sin6_port), ntohl(s->sin6_flowinfo), s->sin6_scope_id);
}

// Only a failing socket or bind call fails this function. The option calls are best effort:
// without receive offload, for example, datagrams simply arrive one by one. On success the caller
// owns the returned descriptor.
support::Result<int> open_bound(const SocketAddr& addr) {
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  int on = 1;
  // Keeps IPv4 traffic off the IPv6 socket, so an IPv4 socket can be bound to the same port beside
  // it.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // The default buffers (about 200 KiB) overflow within a millisecond at
  // full rate; every overflow is a loss that halves the congestion window.
  // The kernel caps the request at its own maximum.
  const int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Datagrams keep the don't-fragment bit and are never split by this
  // host; QUIC sizes its packets itself.
  if (family == AF_INET) {
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // PROBE sets the don't-fragment bit but also ignores the kernel's path MTU estimate, so
    // packets larger than that estimate can still be sent as probes.
    const int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    const int probe = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
  }
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(addr, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return support::fail(support::Error::from_errno(e));
  }
  return fd;
}

SocketAddr with_port(const SocketAddr& a, std::uint16_t port) {
  if (a.is_v4()) return SocketAddr::v4(a.ip().v4_octets(), port);
  return SocketAddr::v6(a.ip().v6_octets(), port, a.flowinfo(), a.scope_id());
}

// Level-triggered: the set stays readable while datagrams wait.
bool watch(int epfd, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Asks the kernel rather than the configured address: for port 0 the real number exists only after
// bind has drawn one.
support::Result<std::uint16_t> bound_port(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return support::fail(support::Error::from_errno(errno));
  }
  return from_sockaddr(ss).port();
}

}  // namespace

UdpSocket::UdpSocket(SocketAddr configured, int fd, int epfd, std::uint16_t port)
    : configured_(configured), fd_(fd), epfd_(epfd), port_(port) {}

UdpSocket::~UdpSocket() {
  ::close(epfd_);
  ::close(fd_);
}

// Until the last line the descriptors belong to this function, so the failure paths below close
// what is already open. The constructed object then takes over both and closes them in its
// destructor.
support::Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const SocketAddr& addr) {
  QIV_TRY(int fd, open_bound(addr));
  auto port = bound_port(fd);
  if (!port) {
    ::close(fd);
    return std::unexpected(port.error());
  }
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0 || !watch(epfd, fd)) {
    const int e = errno;
    if (epfd >= 0) ::close(epfd);
    ::close(fd);
    return support::fail(support::Error::from_errno(e));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(addr, fd, epfd, *port));
}

// Reads the address from the live socket, under the shared lock so that a rebind cannot swap it
// halfway. After a failed rebind it returns the stored error instead of a placeholder's address.
support::Result<SocketAddr> UdpSocket::local_addr() const {
  std::shared_lock lock(mu_);
  if (lost_) return std::unexpected(*lost_);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return support::fail(support::Error::from_errno(errno));
  }
  return from_sockaddr(ss);
}

support::Status UdpSocket::rebind() {
  // Waits for running receive, send and address calls to finish and holds off new ones, so none of
  // them sees the number while it refers to the placeholder.
  std::unique_lock lock(mu_);
  // A placeholder takes the descriptor's number first: that releases the
  // old socket and its port, and no other part of the process can be handed
  // the number meanwhile. The old socket leaves the wait set before.
  const int placeholder =
      ::socket(configured_.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Nothing has been touched yet, so the old socket, its registration and lost_ stay as they were.
  if (placeholder < 0) return support::fail(support::Error::from_errno(errno));
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd_, nullptr);
  ::dup3(placeholder, fd_, O_CLOEXEC);
  ::close(placeholder);
  // The port in use is tried first. If port 0 was configured and 40000 drawn, this asks for 40000
  // and, should that fail, the next line lets the kernel draw another. With 5000 configured, only
  // 5000 is tried.
  auto fresh = open_bound(with_port(configured_, port_));
  if (!fresh && configured_.port() == 0 && port_ != 0) fresh = open_bound(configured_);
  if (fresh) {
    ::dup3(*fresh, fd_, O_CLOEXEC);
    ::close(*fresh);
    auto p = bound_port(fd_);
    // An epoll registration belongs to the open socket as well as to the number, so the new socket
    // has to be added even though fd_ is unchanged.
    if (p && watch(epfd_, fd_)) {
      port_ = *p;
      lost_.reset();
      return {};
    }
    fresh = std::unexpected(p ? support::Error::from_errno(errno) : p.error());
  }
  // From here fd_ still names an open descriptor, which keeps the number reserved, but the other
  // calls check lost_ first and never use it.
  lost_ = fresh.error();
  return std::unexpected(fresh.error());
}

support::Result<std::optional<std::size_t>> UdpSocket::try_recv(std::span<std::span<std::uint8_t>> bufs,
                                                                std::span<RecvMeta> metas) {
  constexpr std::size_t kMax = 64;
  // Room for the two messages open_bound asks for: the receive-offload segment size and the packet
  // info, sized for the larger IPv6 struct.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
  const std::size_t n = std::min<std::size_t>({bufs.size(), metas.size(), kMax});
  std::array<mmsghdr, kMax> msgs;
  std::array<iovec, kMax> iov;
  std::array<sockaddr_storage, kMax> from;
  alignas(cmsghdr) std::array<std::array<char, kControl>, kMax> control;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = kControl;
  }
  int got, err = 0;
  {
    // The lock covers just the system call and the copy of errno; headers are prepared before it
    // and results decoded after it, so a rebind waits as briefly as possible.
    std::shared_lock lock(mu_);
    if (lost_) return std::unexpected(*lost_);
    got = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) err = errno;
  }
  if (got < 0) {
    // An interrupted call counts as nothing waiting. The wait set is level-triggered, so datagrams
    // still queued will wake the caller again.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::optional<std::size_t>{};
    return support::fail(support::Error::from_errno(err));
  }
  for (int i = 0; i < got; ++i) {
    auto& m = metas[i];
    m.source = from_sockaddr(from[i]);
    m.len = msgs[i].msg_len;
    // A lone datagram is its own segment. When the kernel has merged several, the UDP_GRO message
    // below replaces this: a len of 3000 with a stride of 1200 means datagrams of 1200, 1200 and
    // 600 bytes.
    m.stride = m.len;
    m.dst_ip.reset();
    for (auto* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) m.stride = static_cast<std::size_t>(seg);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        Ipv4Bytes o;
        std::memcpy(o.data(), &pi.ipi_addr, 4);
        m.dst_ip = IpAddr::v4(o);
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        Ipv6Bytes o;
        std::memcpy(o.data(), &pi.ipi6_addr, 16);
        m.dst_ip = IpAddr::v6(o);
      }
    }
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(got));
}

namespace {

// Appends one control message; false when `m`'s buffer has no room left.
template <class T>
bool add_cmsg(msghdr& m, std::size_t& used, int level, int type, const T& value) {
  if (used + CMSG_SPACE(sizeof(T)) > m.msg_controllen) return false;
  auto* cm = reinterpret_cast<cmsghdr*>(static_cast<char*>(m.msg_control) + used);
  cm->cmsg_level = level;
  cm->cmsg_type = type;
  cm->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(cm), &value, sizeof(T));
  used += CMSG_SPACE(sizeof(T));
  return true;
}

}  // namespace

support::Result<bool> UdpSocket::try_send(const SocketAddr& dest, const std::optional<IpAddr>& src,
                                          const Transmit& t) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(dest, ss);
  // A segment size that is not smaller than the contents means one plain datagram: 1200 for 1000
  // bytes gives seg 1000, and no segmentation message is added.
  std::size_t seg = t.segment_size && *t.segment_size < t.contents.size() ? *t.segment_size : t.contents.size();
  std::size_t off = 0;
  // The second condition lets empty contents through once, to send a zero-length datagram; the
  // break at the end of the loop stops the repeat.
  while (off < t.contents.size() || t.contents.empty()) {
    const bool offload = gso_.load(std::memory_order_relaxed);
    // With offload, 3000 bytes at seg 1200 go out in one call and the kernel cuts them. Without it
    // the loop makes three calls, of 1200, 1200 and 600 bytes.
    const std::size_t chunk = offload ? t.contents.size() - off : std::min(seg, t.contents.size() - off);
    const bool segmented = seg < chunk;
    iovec iov{const_cast<std::uint8_t*>(t.contents.data()) + off, chunk};
    msghdr m{};
    m.msg_name = &ss;
    m.msg_namelen = len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Holds all three possible messages at their largest, so the add_cmsg calls below cannot run
    // out of room and their results are not checked.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo)) +
                                  CMSG_SPACE(sizeof(int))]{};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    std::size_t used = 0;
    if (segmented) add_cmsg(m, used, SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(seg));
    if (src && src->is_v4() && dest.is_v4()) {
      in_pktinfo pi{};
      auto o = src->v4_octets();
      // On sending, ipi_spec_dst selects the local source address. A source of another family than
      // the destination adds no message, which leaves the choice to the kernel.
      std::memcpy(&pi.ipi_spec_dst, o.data(), 4);
      add_cmsg(m, used, IPPROTO_IP, IP_PKTINFO, pi);
    } else if (src && src->is_v6() && dest.is_v6()) {
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, src->v6_octets().data(), 16);
      add_cmsg(m, used, IPPROTO_IPV6, IPV6_PKTINFO, pi);
    }
    if (t.ecn) {
      const int tos = *t.ecn & 0x3;
      if (dest.is_v4()) {
        add_cmsg(m, used, IPPROTO_IP, IP_TOS, tos);
      } else {
        add_cmsg(m, used, IPPROTO_IPV6, IPV6_TCLASS, tos);
      }
    }
    // Up to here msg_controllen was the capacity add_cmsg checks against; the kernel must see only
    // the bytes really filled.
    m.msg_controllen = used;
    if (used == 0) m.msg_control = nullptr;
    ssize_t n;
    int err = 0;
    {
      std::shared_lock lock(mu_);
      if (lost_) return std::unexpected(*lost_);
      n = ::sendmsg(fd_, &m, 0);
      if (n < 0) err = errno;
    }
    if (n < 0) {
      if (segmented && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
        // No segmentation offload here: one datagram per call from now on.
        gso_.store(false, std::memory_order_relaxed);
        // off has not moved, so the same bytes are sent again in single segments. Once gso_ is
        // false, segmented is false too, so this cannot loop on the same error.
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) return off > 0;  // what went out is sent; QUIC recovers the rest
      return support::fail(support::Error::from_errno(err));
    }
    off += chunk;
    if (t.contents.empty()) break;
  }
  return true;
}

}  // namespace varrow::socket::transports
