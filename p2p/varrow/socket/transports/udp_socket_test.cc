/*
 * Checks over loopback that the ECN bits given to try_send show up in the datagrams a plain socket
 * receives, for IPv4 and IPv6. Receiver binds to a port the kernel picks and asks for the traffic
 * class as a control message; the test sends to its addr and reads the datagrams back in order
 * with next.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "varrow/socket/transports/udp_socket.h"

namespace varrow::socket::transports {
namespace {

// A plain receiving socket that reports each datagram's traffic class.
struct Receiver {
  int fd;
  bool v6;
  // The port is left at 0 in both branches, so the kernel picks a free one and tests running side
  // by side do not collide; addr reads it back.
  explicit Receiver(bool v6_) : v6(v6_) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~Receiver() { ::close(fd); }
  SocketAddr addr() const {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (v6) return SocketAddr::v6(Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                  ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
    return SocketAddr::v4({127, 0, 0, 1}, ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  }
  // Length and traffic class of the next datagram.
  std::pair<std::size_t, int> next() {
    char buf[2048];
    alignas(cmsghdr) char control[64];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // The socket is blocking, so this waits for the datagram and needs no polling.
    const ssize_t n = ::recvmsg(fd, &m, 0);
    // Stays -1 when no traffic class message arrives, which keeps a missing report distinct from a
    // reported 0.
    int tclass = -1;
    for (auto* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      // IPv4 delivers the field as a single byte, IPv6 as an int, hence the two ways of reading
      // it.
      if ((cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS)) tclass = *CMSG_DATA(cm);
      if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) std::memcpy(&tclass, CMSG_DATA(cm), sizeof tclass);
    }
    return {n < 0 ? 0 : static_cast<std::size_t>(n), tclass};
  }
};

// The ECN codepoint of a transmit reaches the IP header of every datagram
// it becomes, segmented or not; without one the field stays 0.
TEST(UdpSocket, EcnCodepointIsSent) {
  for (bool v6 : {false, true}) {
    Receiver r(v6);
    auto local = v6 ? SocketAddr::v6(Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)
                    : SocketAddr::v4({127, 0, 0, 1}, 0);
    auto s = UdpSocket::bind(local).value();
    std::vector<std::uint8_t> three(3000, 0x42);
    EXPECT_TRUE(s->try_send(r.addr(), std::nullopt, Transmit{three, 1200, 0x2}).value());
    // The receiver has not turned on receive offload, so the segments arrive as separate
    // datagrams: 3000 bytes at 1200 make 1200, 1200 and a rest of 600. The result is the same
    // whether the kernel or the loop in try_send cuts them.
    for (std::size_t want : {1200u, 1200u, 600u}) EXPECT_EQ(r.next(), std::make_pair(want, 0x2)) << v6;
    // Without a segment size this takes the path with no segmentation message, where the ECN
    // message stands alone.
    EXPECT_TRUE(s->try_send(r.addr(), std::nullopt, Transmit{std::span(three).first(100), std::nullopt, 0x3}).value());
    EXPECT_EQ(r.next(), std::make_pair(std::size_t{100}, 0x3)) << v6;
    EXPECT_TRUE(s->try_send(r.addr(), std::nullopt, Transmit{std::span(three).first(10), std::nullopt, std::nullopt}).value());
    EXPECT_EQ(r.next(), std::make_pair(std::size_t{10}, 0)) << v6;
  }
}

}  // namespace
}  // namespace varrow::socket::transports
