#include "serve/features/testing/forwarding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/testing/stream_socket.h"

namespace qiv_p2p::serve::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Never negative, because poll takes a negative timeout as "wait for ever": a deadline 30 ms past
// gives 0, not -30. Parts of a millisecond are cut off, so 0.4 ms left is 0 as well.
milliseconds left(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// A file that cannot be opened reads as empty, so a missing output file looks like no output.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path beside_the_program(std::string_view name) {
  return fs::path(QIV_P2P_PROGRAM).parent_path() / name;
}

// Runs `argv` with its three standard streams on the given descriptors; the
// child dies with this process.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in_fd,
            int out_fd, int err_fd) {
  // Both pointer lists are built before the fork: in the child of a threaded process only
  // async-signal-safe calls are allowed, and allocating could hang on a lock another thread held.
  // They point into `args` and `env`, and each ends with the null execve needs.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, the death signal would never come; a changed parent id
    // shows that, and the child leaves. dup2 then gives standard streams without close-on-exec,
    // and _exit is reached only when execve fails.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int status_of(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

}  // namespace

// Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads it back.
// On failure the test is marked failed and no thread starts; the destructor copes with that state.
EchoService::EchoService(Kind kind) : kind_(kind) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    ADD_FAILURE() << "echo service: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(at.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      // Blocks until a client comes; the destructor's shutdown of the listening socket makes it
      // fail, which ends the thread.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      if (kind_ == Kind::CloseAtOnce) {
        ::close(fd);
        continue;
      }
      // Guards the descriptor list the destructor walks. A connection's own thread does not close
      // its descriptor: the number stays reserved until the destructor closes it, so no shutdown
      // can hit a reused one.
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      if (kind_ == Kind::Flood) {
        conns_.emplace_back([this, fd] {
          const std::string chunk(65536, 'x');
          for (;;) {
            // Blocks once the client stops reading and the buffers are full, so sent_ counts the
            // bytes the kernel accepted, not those the client read. MSG_NOSIGNAL turns a vanished
            // client into an error instead of a SIGPIPE that would end the test program.
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent_ += static_cast<std::uint64_t>(n);
          }
        });
        continue;
      }
      conns_.emplace_back([fd] {
        char buffer[65536];
        for (;;) {
          ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n < 0 && errno == EINTR) continue;
          // After the client's end of stream, everything read has been echoed; the half-close
          // below then shows the client where the echo ends.
          if (n <= 0) break;
          if (!send_all(fd, std::string(buffer, static_cast<std::size_t>(n)), false)) break;
        }
        ::shutdown(fd, SHUT_WR);
      });
    }
  });
}

// The order matters: with the acceptor joined no connection can be added, shutting the connections
// down wakes threads blocked in recv or send, and descriptors are closed only after those threads
// are joined.
EchoService::~EchoService() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Returns with ready_ set once the child has printed its "ready" line, or without it when the
// output ends first or 30 s pass. The parent closes its copy of the pipe's write end, as otherwise
// the child's exit would not show as end of file.
EngineProcess::EngineProcess() {
  char tmpl[] = "/tmp/qiv-engine-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  socket_ = dir_ / "engine.sock";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = spawn({beside_the_program("stand-in-engine").string(), socket_.string()},
               {"PATH=/usr/bin:/bin"}, null_fd, out[1], STDERR_FILENO);
  ::close(out[1]);
  ::close(null_fd);
  out_fd_ = out[0];
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (buffered_.find("ready\n") != std::string::npos) {
      // Drops all up to and including the six bytes of "ready\n"; records that arrived in the same
      // read stay buffered for records().
      buffered_.erase(0, buffered_.find("ready\n") + 6);
      ready_ = true;
      return;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char chunk[4096];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  // The error_code form does not throw on a file system error, which in a destructor would end the
  // program.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Returns all records since the start, not just new ones: fewer than `n` when time runs out or the
// output ends, perhaps more when several came together. Buffered lines are parsed before the
// deadline is checked, so a bound of 0 still yields them.
std::vector<nlohmann::json> EngineProcess::records(std::size_t n, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    for (auto nl = buffered_.find('\n'); nl != std::string::npos; nl = buffered_.find('\n')) {
      // A line that is not JSON becomes a discarded value instead of throwing, and still counts
      // towards `n`. Text after the last line feed waits for its rest: of {"a":1}, a line feed and
      // {"b" only the first part is taken.
      records_.push_back(nlohmann::json::parse(buffered_.substr(0, nl), nullptr, false));
      buffered_.erase(0, nl + 1);
    }
    if (records_.size() >= n || Clock::now() >= deadline) return records_;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min(left(deadline), milliseconds(100)).count())) > 0) {
      char chunk[4096];
      ssize_t n_read = ::read(out_fd_, chunk, sizeof chunk);
      if (n_read <= 0) return records_;
      buffered_.append(chunk, static_cast<std::size_t>(n_read));
    }
  }
}

Ran run_with_input(const Node& node, const std::vector<std::string>& args, const fs::path& input,
                   milliseconds bound) {
  char tmpl[] = "/tmp/qiv-run-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  int in_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  // Output goes to files, not pipes, so the child cannot stall on a full pipe while this function
  // only waits for it.
  int out_fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err_fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::vector<std::string> argv{QIV_P2P_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, node.client_env({}), in_fd, out_fd, err_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  Ran ran;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      ran.status = status_of(ws);
      break;
    }
    // Checked after waitpid, so a child found ended at the deadline counts as finished. One killed
    // here usually reports 137, and timed_out tells that apart from a kill by someone else.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      ran.status = status_of(ws);
      ran.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Read only after the child has been reaped, so all it wrote is in the files.
  ran.out = slurp(dir / "out");
  ran.err = slurp(dir / "err");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ran;
}

int connect_local(std::uint16_t port) { return support::testing::connect_loopback(port, std::chrono::seconds(0)); }

// Goes on after short sends: if 40000 of 65536 bytes are taken, the next call offers the other
// 25536. With `end` the write side is closed afterwards, also for empty `bytes`, while receiving
// stays possible.
bool send_all(int fd, const std::string& bytes, bool end) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return !end || ::shutdown(fd, SHUT_WR) == 0;
}

// Returns what came before the end, an error or the bound, without telling which; receive_to_end
// is for tests that must know.
std::string receive_all(int fd, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string got;
  char chunk[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left(deadline), milliseconds(100)).count()));
    // Covers both a slice without data and an interrupted poll; the loop condition then checks the
    // deadline again.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// `error` is 0 after an orderly end and the errno, such as ECONNRESET, after a failed read; when
// the bound passes first it keeps its initial value. Bytes received before a failure are kept.
Received receive_to_end(int fd, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  Received got;
  char chunk[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left(deadline), milliseconds(100)).count()));
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got.error = errno;
      break;
    }
    if (n == 0) {
      got.error = 0;
      break;
    }
    got.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Lines that are not JSON objects or carry another "ev" are consumed and lost to later calls, so
// ask for events in the order they come. Skipped lines do not extend the bound; a null value means
// the event did not arrive.
nlohmann::json next_event(Running& client, std::string_view ev, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (auto line = client.next_line(left(deadline))) {
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (event.is_object() && event.value("ev", "") == ev) return event;
    if (Clock::now() >= deadline) break;
  }
  return nullptr;
}

}  // namespace qiv_p2p::serve::testing
