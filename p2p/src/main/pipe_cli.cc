/*
 * Joins standard input and output to a share on another device. pipe_cli asks the service for a
 * forward over the control connection, waits for the port it names, connects there on loopback and
 * hands over to bridge. From then on one thread copies input up, a second watches the control
 * connection for the reason of a cut, and the main loop copies the share's data down. bridge never
 * returns: each outcome leaves through end, which sets the exit status.
 */
#include "main/pipe_cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/devices.h"
#include "main/command_line.h"
#include "main/control.h"
#include "main/fields.h"
#include "main/json_text.h"

namespace qiv_p2p {

namespace {

using nlohmann::json;

constexpr std::size_t kChunk = 8192;

support::Result<qiv_p2p_base::store::Device> choose(const std::string& device) {
  if (auto found = qiv_p2p_base::store::find_any_case(device)) return std::move(*found);
  return support::fail(
      fmt::format("{} isn't one of this person's devices (qiv-p2p devices lists them)", device));
}

// The node's lines up to its forwarding event: the port to connect to.
support::Result<std::uint16_t> forwarded_port(LineReader& reader) {
  // Events of other kinds are skipped. Lines that arrive after the forwarding event stay in the
  // reader, which bridge goes on using, so an early "cut" isn't lost.
  for (;;) {
    QIV_TRY(auto line, reader.next_line());
    if (!line) return support::fail("the service closed before forwarding");
    json event;
    try {
      event = json::parse(*line);
    } catch (const json::parse_error& e) {
      return support::fail(parse_message(e));
    }
    const json& ev = member(event, "ev");
    if (!ev.is_string()) continue;
    if (ev == "error") {
      const json& why = member(event, "why");
      return support::fail(why.is_string() ? why.get<std::string>() : "failed");
    }
    if (ev == "forwarding") {
      auto port = unsigned_number(event, "port");
      if (!port) return support::fail("no port");
      return static_cast<std::uint16_t>(*port & 0xFFFF);
    }
  }
}

support::Result<int> connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(support::Error::from_errno(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno == EINTR) continue;
    // Saved before close, which may change errno.
    auto error = support::Error::from_errno(errno);
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return fd;
}

// Every byte of `data` to `fd` (a socket or standard output).
bool write_all(int fd, const char* data, std::size_t size, bool socket) {
  while (size > 0) {
    ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// How the standard-input direction stands.
enum class Up { Running, Sent, Failed };

// Standard input to the share until its end, which is passed on.
void copy_up(int tcp, std::atomic<Up>& state, std::atomic<int>& failure) {
  char buffer[kChunk];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_all(tcp, buffer, static_cast<std::size_t>(n), true))) {
      // The errno is stored before the state, so whoever sees Failed also finds its cause. bridge
      // looks at both only once the share has closed its side.
      failure = errno;
      state = Up::Failed;
      return;
    }
    if (n == 0) break;
  }
  // Marked before the far side can see the end and answer it.
  state = Up::Sent;
  // If the end can't be passed on, Failed replaces the Sent just set.
  if (::shutdown(tcp, SHUT_WR) != 0) {
    failure = errno;
    state = Up::Failed;
  }
}

// Why the node cut the connection, as its "cut" event tells it.
class CutReason {
 public:
  void set(std::string why) {
    std::lock_guard lock(mutex_);
    // The first reason stays; later ones are dropped.
    if (!why_) why_ = std::move(why);
    changed_.notify_all();
  }
  void lines_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // The reason, waiting at most `bound` for it: the event may come just
  // after the reset it explains.
  std::optional<std::string> wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a reason that came earlier returns at once. The
    // end of the lines also stops the wait, as no reason can follow; the result is then empty
    // unless one was set.
    changed_.wait_for(lock, bound, [this] { return why_ || ended_; });
    return why_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> why_;
  bool ended_ = false;
};

constexpr auto kReasonWait = std::chrono::seconds(3);

// _Exit runs no destructors and flushes no streams, hence the flushes here. That also lets the
// detached threads go on using bridge's locals until the process is gone.
[[noreturn]] void end(Terminal& terminal, std::optional<support::Error> why) {
  terminal.out.flush();
  if (why) terminal.err << error_report(*why) << std::flush;
  std::_Exit(why ? 1 : 0);
}

[[noreturn]] void bridge(int tcp, Connection& conn, Terminal& terminal) {
  std::atomic<Up> up{Up::Running};
  std::atomic<int> up_failure{0};
  // Detached because it may sit in a read of standard input that never finishes; end doesn't wait
  // for it.
  std::thread(copy_up, tcp, std::ref(up), std::ref(up_failure)).detach();

  // The control connection's end wakes the main loop through a pipe.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) end(terminal, support::Error::from_errno(errno));
  CutReason cut;
  // Only this thread reads from conn once bridge has begun, which keeps the reader to one thread
  // at a time.
  std::thread([&conn, &cut, signal = wake[1]] {
    for (;;) {
      auto line = conn.reader.next_line();
      if (!line || !*line) break;
      // A line that doesn't parse gives a discarded value, not an exception, and is skipped as a
      // non-object.
      json event = json::parse(**line, nullptr, false);
      if (event.is_object() && member(event, "ev") == "cut" && member(event, "why").is_string())
        cut.set(member(event, "why").get<std::string>());
    }
    // Comes before the wake byte, so by the time the main loop wakes, wait no longer blocks.
    cut.lines_ended();
    char byte = 1;
    (void)!::write(signal, &byte, 1);
  }).detach();

  char buffer[kChunk];
  // When both are ready, each turn looks first at the one the last turn
  // looked at second, so neither always wins.
  bool data_first = true;
  for (;;) {
    pollfd fds[2] = {{tcp, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end(terminal, support::Error::from_errno(errno));
    }
    // The first turn looks at the wake pipe first, the second at the data. If both are ready on
    // the second turn, one chunk is copied, and the third turn ends with the error, because the
    // wake byte is never read and stays ready.
    data_first = !data_first;
    if (!data_first && fds[1].revents != 0)
      end(terminal, support::Error("the service ended the forward"));
    // Any revents bit counts, not just POLLIN, so that a hang-up or an error reaches read, which
    // reports it.
    if (fds[0].revents != 0) {
      ssize_t n = ::read(tcp, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto error = support::Error::from_errno(errno).context("the share's data didn't all arrive");
        // A reset says little by itself, so the node's own reason replaces it when one arrives
        // within kReasonWait.
        if (auto why = cut.wait(kReasonWait)) error = support::Error(*why);
        end(terminal, std::move(error));
      }
      if (n == 0) break;
      if (!write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(n), false))
        end(terminal, support::Error::from_errno(errno).context("standard output didn't take the share's data"));
      continue;
    }
    if (fds[1].revents != 0) end(terminal, support::Error("the service ended the forward"));
  }
  // The share has closed in good order. That is a success only if all of standard input and its
  // end were passed on before; otherwise the exit status is 1.
  switch (up.load()) {
    case Up::Sent:
      end(terminal, std::nullopt);
    case Up::Failed:
      end(terminal, support::Error::from_errno(up_failure.load())
                        .context("standard input didn't all reach the share"));
    case Up::Running:
      break;
  }
  end(terminal, support::Error("the share closed before standard input ended"));
}

}  // namespace

support::Status pipe_cli(std::string device, const std::string& share, Terminal& terminal) {
  // "beta.qiv" becomes "beta"; a bare ".qiv" becomes empty and gets the usage text.
  if (device.ends_with(".qiv")) device.resize(device.size() - 4);
  if (device.empty() || share.empty()) return support::fail(std::string(kPipeUsage));
  QIV_TRY(auto chosen, choose(device));
  QIV_TRY(Connection conn, control());
  // Sends the name from the stored device record, not the one typed.
  json request = {{"cmd", "forward"}, {"port", 0}, {"share", share}, {"to", chosen.name}};
  QIV_TRY_VOID(conn.writer.write_all(json_text(request) + "\n"));
  QIV_TRY(std::uint16_t port, forwarded_port(conn.reader));
  QIV_TRY(int tcp, connect_local(port));
  // conn has to live as long as the forward, since releasing its writer would shut down the
  // sending direction. It does, because bridge doesn't return, which is also why no status
  // follows.
  bridge(tcp, conn, terminal);
}

}  // namespace qiv_p2p
