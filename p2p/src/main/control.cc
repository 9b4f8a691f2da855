/*
 * Connects to the node's control socket and moves text over it both ways. connect_to checks the
 * path, opens the socket and gives one shared Socket to a LineReader and a Writer, so the
 * descriptor closes when the last holder lets go. Reading feeds chunks to a line buffer until it
 * has a line to give; writing repeats until the kernel has taken all the bytes.
 */
#include "main/control.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/store.h"

namespace qiv_p2p {

// The byte size of the socket-address path field on the node's platform,
// which also holds the terminating NUL.
constexpr std::size_t kSunPathSize = 104;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

LineReader::LineReader(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

// Buffered lines are handed out before the next read, since one chunk can hold several. At end of
// input the loop goes back to lines_, which may still hold an unfinished last line.
support::Result<std::optional<std::string>> LineReader::next_line() {
  std::array<char, 8192> chunk;
  for (;;) {
    if (lines_.ready()) {
      auto line = lines_.take();
      if (line) return line;
      if (line.error().message() == serve::kLineTooLong) return support::fail("a line from the node is too long");
      return support::fail("a line from the node is not UTF-8 text");
    }
    ssize_t n = ::read(socket_->fd(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::Error::from_errno(errno));
    }
    if (n == 0) {
      lines_.end();
      continue;
    }
    lines_.add(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

Writer::Writer(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

Writer::~Writer() {
  // A moved-from Writer holds no socket, so moving one shuts nothing down. The reading half can
  // still receive after this.
  if (socket_) ::shutdown(socket_->fd(), SHUT_WR);
}

support::Status Writer::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::Error::from_errno(errno));
    }
    // send may take only a part: of 10 bytes with 4 taken, the next turn sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path socket_path() {
  return qiv_p2p_base::store::home() / "sock";
}

support::Result<Connection> control() {
  return connect_to(socket_path());
}

support::Result<Connection> connect_to(const std::filesystem::path& path) {
  const std::string& text = path.native();
  auto not_running = [&](support::Error cause) {
    return std::unexpected(std::move(cause).context(
        fmt::format("the service isn't running ({}): start qiv-p2p serve", text)));
  };
  if (text.find('\0') != std::string::npos) {
    return not_running(support::Error("paths must not contain interior null bytes"));
  }
  // The longest path let through is 103 bytes, which leaves one for the NUL.
  if (text.size() >= kSunPathSize)
    return not_running(support::Error("path must be shorter than SUN_LEN"));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return not_running(support::Error::from_errno(errno));
  // Owned from here on, so a failed connect closes the descriptor on return, after errno has been
  // read.
  auto socket = std::make_shared<Socket>(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The NUL isn't copied; the zeroed addr supplies it.
  std::memcpy(addr.sun_path, text.data(), text.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return not_running(support::Error::from_errno(errno));
  }
  return Connection{LineReader(socket), Writer(socket)};
}

}  // namespace qiv_p2p
