#include "varrow/socket/transports/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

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

support::Result<int> open_bound(const SocketAddr& addr) {
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  int on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // The default buffers (about 200 KiB) overflow within a millisecond at
  // full rate; every overflow is a loss that halves the congestion window.
  // The kernel caps the request at its own maximum.
  const int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (family == AF_INET) {
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(addr, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return support::fail(support::Error::from_errno(e));
  }
  return fd;
}

}  // namespace

UdpSocket::UdpSocket(SocketAddr configured, int fd) : configured_(configured), fd_(fd) {}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const SocketAddr& addr) {
  QIV_TRY(int fd, open_bound(addr));
  return std::shared_ptr<UdpSocket>(new UdpSocket(addr, fd));
}

int UdpSocket::native_handle() const {
  std::shared_lock lock(mu_);
  return fd_;
}

support::Result<SocketAddr> UdpSocket::local_addr() const {
  std::shared_lock lock(mu_);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return support::fail(support::Error::from_errno(errno));
  }
  return from_sockaddr(ss);
}

support::Status UdpSocket::rebind() {
  QIV_TRY(int fd, open_bound(configured_));
  std::unique_lock lock(mu_);
  ::close(fd_);
  fd_ = fd;
  return {};
}

support::Result<std::optional<std::size_t>> UdpSocket::try_recv(std::span<std::span<std::uint8_t>> bufs,
                                                                std::span<RecvMeta> metas) {
  const std::size_t n = std::min<std::size_t>({bufs.size(), metas.size(), 64});
  std::vector<mmsghdr> msgs(n);
  std::vector<iovec> iov(n);
  std::vector<sockaddr_storage> from(n);
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
  std::vector<std::array<char, kControl>> control(n);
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
  int got;
  {
    std::shared_lock lock(mu_);
    got = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<std::size_t>{};
    return support::fail(support::Error::from_errno(errno));
  }
  for (int i = 0; i < got; ++i) {
    auto& m = metas[i];
    m.source = from_sockaddr(from[i]);
    m.len = msgs[i].msg_len;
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

support::Result<bool> UdpSocket::try_send(const SocketAddr& dest, const std::optional<IpAddr>& src,
                                          const Transmit& t) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(dest, ss);
  iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
  std::size_t used = 0;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&m);
  const bool segmented = t.segment_size && *t.segment_size < t.contents.size();
  if (segmented) {
    if (!gso_) return support::fail(support::Error("segmentation offload not available"));
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t seg = static_cast<std::uint16_t>(*t.segment_size);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof(std::uint16_t));
    cm = CMSG_NXTHDR(&m, cm);
  }
  if (src && cm) {
    if (src->is_v4() && dest.is_v4()) {
      in_pktinfo pi{};
      auto o = src->v4_octets();
      std::memcpy(&pi.ipi_spec_dst, o.data(), 4);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
      used += CMSG_SPACE(sizeof pi);
    } else if (src->is_v6() && dest.is_v6()) {
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, src->v6_octets().data(), 16);
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
      used += CMSG_SPACE(sizeof pi);
    }
  }
  m.msg_controllen = used;
  if (used == 0) m.msg_control = nullptr;
  ssize_t n;
  {
    std::shared_lock lock(mu_);
    n = ::sendmsg(fd_, &m, 0);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (segmented && (errno == EIO || errno == EINVAL)) gso_ = false;
    return support::fail(support::Error::from_errno(errno));
  }
  return true;
}

}  // namespace varrow::socket::transports
