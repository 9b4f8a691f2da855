/*
 * Opens blocking stream sockets to an engine, over a Unix path or loopback TCP, and wraps each one
 * in a SocketStream. Both connect functions take the same path: fill in the address, create the
 * descriptor under an Fd guard, set the kernel time-outs, then let finish_connect dial and pass
 * the descriptor on to the stream. After that a read or write is one recv or send, repeated only
 * when a signal interrupts it, and a failure travels as errno until it becomes a support::Error.
 */
#include "base/engine_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/error.h"

namespace qiv_p2p_base::engine_door::detail {

namespace {

support::Error timed_out() {
  return support::Error(support::CommonError::TimedOut);
}

// Owns a descriptor until it is handed to a SocketStream.
struct Fd {
  // Negative means nothing is owned, so the destructor has nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind; otherwise the guard would close the descriptor that the stream now owns.
  int release() { return std::exchange(fd, -1); }
};

// The guard comes by reference: on an error the descriptor stays with the caller's Fd, which
// closes it on return, and only success releases it.
support::Result<std::unique_ptr<SocketStream>> finish_connect(Fd& s, const sockaddr* addr,
                                                              socklen_t len) {
  while (::connect(s.fd, addr, len) != 0) {
    if (errno == EINTR) continue;
    // A connect that ran into the send time-out reports EINPROGRESS.
    if (errno == EINPROGRESS || errno == EAGAIN)
      return std::unexpected(support::Error::from_errno(ETIMEDOUT));
    return std::unexpected(support::Error::from_errno(errno));
  }
  return std::make_unique<SocketStream>(s.release());
}

}  // namespace

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands back recv's own count, 0 at the end of the stream, and leaves errno as recv set it for the
// caller to read at once.
long SocketStream::recv_raw(void* data, std::size_t size) {
  for (;;) {
    long n = ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// May take fewer bytes than `size`; the count says how many, and sending the rest is up to the
// caller.
long SocketStream::send_raw(const void* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL: an engine that went away must give an error, not end
    // the node with SIGPIPE.
    long n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void SocketStream::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

support::Result<std::size_t> SocketStream::read(std::span<std::uint8_t> buf) {
  long n = recv_raw(buf.data(), buf.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  // On a blocking descriptor this errno means that SO_RCVTIMEO passed; callers get the one
  // TimedOut code instead of an errno value.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
  return std::unexpected(support::Error::from_errno(errno));
}

support::Result<std::size_t> SocketStream::write(std::span<const std::uint8_t> bytes) {
  long n = send_raw(bytes.data(), bytes.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
  return std::unexpected(support::Error::from_errno(errno));
}

support::Status set_timeouts(int fd, std::chrono::seconds receive,
                             std::optional<std::chrono::seconds> send) {
  auto set = [fd](int option, std::chrono::seconds s) -> support::Status {
    timeval tv{};
    // Microseconds stay 0: 3 s becomes {3, 0}. A count of 0 becomes {0, 0}, which the kernel takes
    // as no time-out at all.
    tv.tv_sec = static_cast<time_t>(s.count());
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
      return std::unexpected(support::Error::from_errno(errno));
    return {};
  };
  QIV_TRY_VOID(set(SO_RCVTIMEO, receive));
  // Without a value the socket keeps its default, and no send time-out is set for the connect
  // either.
  if (send) QIV_TRY_VOID(set(SO_SNDTIMEO, *send));
  return {};
}

support::Result<std::unique_ptr<SocketStream>> connect_unix(const std::filesystem::path& path,
                                                            std::chrono::seconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must fit with its terminating zero; a longer one would name a
  // different socket if cut.
  if (text.empty() || text.size() >= sizeof addr.sun_path)
    return std::unexpected(support::Error::from_errno(text.empty() ? ENOENT : ENAMETOOLONG));
  // The terminating zero comes from the zeroed `addr`, which the strict size check above leaves
  // room for.
  std::memcpy(addr.sun_path, text.data(), text.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(support::Error::from_errno(errno));
  QIV_TRY_VOID(set_timeouts(s.fd, wait, wait));
  return finish_connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

support::Result<std::unique_ptr<SocketStream>> connect_local_tcp(
    std::uint16_t port, std::chrono::seconds receive, std::optional<std::chrono::seconds> send) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(support::Error::from_errno(errno));
  QIV_TRY_VOID(set_timeouts(s.fd, receive, send));
  // Requests are small and each waits for its answer: without this, a
  // message written in two pieces waits for the peer's delayed ACK.
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return finish_connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

}  // namespace qiv_p2p_base::engine_door::detail
