// bench-control: the latency of one control session, `id` over the control
// socket of a real node (connect, write {"cmd":"id"}, read the done line),
// with 1, 100 and 1000 clients at once, beside a plain Unix-socket echo
// server of the same request bytes (two threads, as the node's runtime has,
// and the node's listen backlog) measured in the same run.
//
// The node is argv[1] when given, else the qiv-p2p beside this program,
// else the one it was built with; it runs in a network namespace of the
// bench's own with only lo up, on a fresh data folder.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kRequest = "{\"cmd\":\"id\"}\n";
constexpr int kClientThreads = 4;

// The namespace: plain unshare as root, else through a user namespace of
// our own that maps this user to root inside it.
bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

fs::path program(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::error_code ec;
  fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "qiv-p2p";
  if (!ec && fs::exists(beside)) return beside;
  return QIV_P2P_PROGRAM;
}

struct Node {
  pid_t pid = -1;
  fs::path root;
  fs::path socket() const { return root / "home" / "sock"; }
};

std::optional<Node> start_node(const fs::path& qiv) {
  char tmpl[] = "/tmp/bench-control-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
  Node node;
  node.root = tmpl;
  fs::create_directories(node.root / "home");
  fs::create_directories(node.root / "user");
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int err = ::open((node.root / "serve.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::setenv("QIV_P2P_HOME", (node.root / "home").c_str(), 1);
    ::setenv("HOME", (node.root / "user").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (node.root / "user" / ".config").c_str(), 1);
    ::setenv("QIV_P2P_NAME", "bench", 1);
    ::setenv("QIV_P2P_PORT", "0", 1);
    ::unsetenv("QIV_LOG");
    ::unsetenv("QIV_P2P_JSON");
    ::execl(qiv.c_str(), "qiv-p2p", "serve", nullptr);
    ::_exit(127);
  }
  node.pid = pid;
  return node;
}

void stop_node(const Node& node) {
  if (node.pid > 0) {
    ::kill(node.pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(node.pid, nullptr, WNOHANG) == node.pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i == 99) {
        ::kill(node.pid, SIGKILL);
        ::waitpid(node.pid, nullptr, 0);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(node.root, ec);
}

// Monotonic milliseconds.
double now_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(),
              std::min(path.native().size(), sizeof addr.sun_path - 1));
  return addr;
}

// One client's session in flight.
struct Session {
  int fd = -1;
  double began = 0;
  std::string got;
};

// `count` sessions started at once by one client thread, each timed from
// its connect to the end of the answer line, on non-blocking sockets under
// one epoll so that the clients themselves stay cheap. Latencies of the
// sessions answered as expected.
std::vector<double> client_thread(const fs::path& path, bool node, int count) {
  std::vector<double> out;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Session> sessions(static_cast<std::size_t>(count));
  sockaddr_un addr = address_of(path);
  int pending = 0;
  for (int i = 0; i < count; ++i) {
    Session& s = sessions[static_cast<std::size_t>(i)];
    s.began = now_ms();
    s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A full backlog says EAGAIN: the client tries again, its time running.
    int rc;
    while ((rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
           errno == EAGAIN) {
      std::this_thread::yield();
    }
    if (rc != 0 ||
        ::write(s.fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
      ::close(s.fd);
      s.fd = -1;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    ++pending;
  }
  const double give_up = now_ms() + 20'000;
  epoll_event events[64];
  while (pending > 0 && now_ms() < give_up) {
    int n = ::epoll_wait(ep, events, 64, 1000);
    for (int k = 0; k < n; ++k) {
      Session& s = sessions[events[k].data.u32];
      char chunk[4096];
      ssize_t got = ::read(s.fd, chunk, sizeof chunk);
      if (got > 0) s.got.append(chunk, static_cast<std::size_t>(got));
      bool whole = s.got.find('\n') != std::string::npos;
      if (!whole && (got > 0 || (got < 0 && errno == EAGAIN))) continue;
      if (whole) {
        double took = now_ms() - s.began;
        bool right = node ? s.got.find("\"ev\":\"done\"") != std::string::npos : s.got == kRequest;
        if (right) out.push_back(took);
      }
      ::close(s.fd);
      s.fd = -1;
      --pending;
    }
  }
  for (auto& s : sessions) {
    if (s.fd >= 0) ::close(s.fd);
  }
  ::close(ep);
  return out;
}

struct Figures {
  std::vector<double> ms;
  std::size_t asked = 0;
};

// `rounds` rounds of `clients` sessions started at once, spread over the
// client threads.
Figures measure(const fs::path& path, bool node, int clients, int rounds) {
  Figures out;
  int threads = std::min(clients, kClientThreads);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<std::vector<double>>> parts;
    for (int t = 0; t < threads; ++t) {
      int share = clients / threads + (t < clients % threads ? 1 : 0);
      parts.push_back(std::async(std::launch::async, client_thread, path, node, share));
    }
    for (auto& part : parts) {
      auto ms = part.get();
      out.ms.insert(out.ms.end(), ms.begin(), ms.end());
    }
    out.asked += static_cast<std::size_t>(clients);
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// The baseline: a plain echo server on two threads (as many as the node's
// runtime has) with the node's backlog: accept, read the line, write it
// back, close; one epoll per thread over the shared listener.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) {
    fs::remove(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(path);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1024);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~EchoServer() {
    std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) std::perror("eventfd");
    for (auto& t : threads_) t.join();
    ::close(listener_);
    ::close(stop_);
  }

 private:
  void serve() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listener_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = stop_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);
    std::map<int, std::string> lines;
    epoll_event events[64];
    while (true) {
      int n = ::epoll_wait(ep, events, 64, -1);
      for (int k = 0; k < n; ++k) {
        int fd = events[k].data.fd;
        if (fd == stop_) {
          for (auto& [c, line] : lines) ::close(c);
          ::close(ep);
          return;
        }
        if (fd == listener_) {
          int c;
          while ((c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
            lines[c];
          }
          continue;
        }
        char chunk[4096];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        std::string& line = lines[fd];
        if (got > 0) line.append(chunk, static_cast<std::size_t>(got));
        if (got > 0 && line.find('\n') == std::string::npos) continue;
        if (got < 0 && errno == EAGAIN) continue;
        if (got > 0 && ::write(fd, line.data(), line.size()) < 0) std::perror("echo");
        ::close(fd);
        lines.erase(fd);
      }
    }
  }

  int listener_ = -1;
  int stop_ = -1;
  std::vector<std::thread> threads_;
};

// Whether the node answers `id` now.
bool answers(const fs::path& path) {
  if (!fs::exists(path)) return false;
  return client_thread(path, true, 1).size() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!own_network()) {
    std::fprintf(stderr, "bench-control: can't make a network namespace of its own (%s)\n",
                 std::strerror(errno));
    return 1;
  }
  fs::path qiv = program(argc, argv);
  auto node = start_node(qiv);
  if (!node) {
    std::fprintf(stderr, "bench-control: can't start %s\n", qiv.c_str());
    return 1;
  }

  fs::path at_node = node->socket();
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = answers(at_node);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int status = 0;
  if (!up) {
    std::fprintf(stderr, "bench-control: the node did not answer id within 30 s\n");
    std::ifstream err(node->root / "serve.err");
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(err), {}).c_str());
    status = 1;
  } else {
    fs::path at_echo = node->root / "echo.sock";
    EchoServer echo(at_echo);
    struct Run {
      int clients, rounds;
    };
    const Run runs[] = {{1, 1000}, {100, 20}, {1000, 5}};
    // Warm both up.
    measure(at_node, true, 100, 2);
    measure(at_echo, false, 100, 2);
    for (const auto& run : runs) {
      for (bool to_node : {true, false}) {
        Figures f = measure(to_node ? at_node : at_echo, to_node, run.clients, run.rounds);
        const char* what = to_node ? "id" : "echo";
        const char* unit = run.clients == 1 ? "client" : "clients";
        std::printf("%s p50, %d %s: %.3f ms\n", what, run.clients, unit, percentile(f.ms, 0.50));
        std::printf("%s p99, %d %s: %.3f ms\n", what, run.clients, unit, percentile(f.ms, 0.99));
        std::printf("%s answered, %d %s: %zu of %zu sessions\n", what, run.clients, unit,
                    f.ms.size(), f.asked);
        if (f.ms.size() != f.asked) status = 1;
        std::fflush(stdout);
      }
    }
  }
  stop_node(*node);
  return status;
}
