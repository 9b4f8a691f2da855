// Test helpers: blocking stream sockets for talking to a server under test
// on 127.0.0.1 (or a Unix socket) byte for byte, as a plain client would.
// Every read is bounded by the socket's receive time-out, so a server that
// stops answering ends the read instead of hanging the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace support::testing {

// A zero bound leaves reads waiting as long as it takes.
inline void bound_reads(int fd, std::chrono::seconds bound) {
  if (bound.count() == 0) return;
  timeval tv{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connection to 127.0.0.1:port whose reads wait at most `bound`; -1 when
// nothing accepts it.
inline int connect_loopback(std::uint16_t port, std::chrono::seconds bound = std::chrono::seconds(30)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  bound_reads(fd, bound);
  return fd;
}

// The same for the Unix socket at `path`.
inline int connect_unix(const std::string& path, std::chrono::seconds bound = std::chrono::seconds(30)) {
  sockaddr_un to{};
  if (path.size() >= sizeof to.sun_path) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  bound_reads(fd, bound);
  return fd;
}

// Writes all of `bytes`; false once the peer stops taking them.
inline bool send_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends to `seen` until it holds `want`; false at the end of the stream
// or when a read times out first.
inline bool read_until(int fd, std::string& seen, std::string_view want) {
  char buffer[4096];
  while (seen.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or a read times out).
inline std::string read_to_close(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// One exchange on a connection of its own: sends `request` (then ends the
// sending side when `finish`) and gives what came back until the close;
// "<no connection>" when nothing accepts the connection.
inline std::string exchange_on_loopback(std::uint16_t port, std::string_view request, bool finish = false,
                                        std::chrono::seconds bound = std::chrono::seconds(30)) {
  int fd = connect_loopback(port, bound);
  if (fd < 0) return "<no connection>";
  send_whole(fd, request);
  if (finish) ::shutdown(fd, SHUT_WR);
  std::string out = read_to_close(fd);
  ::close(fd);
  return out;
}

// A listening socket on 127.0.0.1 at a port the system picks.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
};
inline Listening listen_loopback(int backlog = 16) {
  Listening l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return l;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(l.fd);
    return {};
  }
  l.port = ntohs(at.sin_port);
  return l;
}

}  // namespace support::testing
