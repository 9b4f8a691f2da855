// bench-control: the latency of one control session, `id` over the control
// socket of a real node (connect, write {"cmd":"id"}, read the done line),
// with 1, 100 and 1000 clients at once, beside a plain Unix-socket echo
// server of the same request bytes (two threads, each taking clients as
// they come, and the node's listen backlog) measured in the same run.
//
// At 1000 clients the figure that counts is the ratio of the two p99s,
// taken in each of five rounds (the node's round, then the echo's) and its
// median printed. The system calls the node makes for one session are
// counted with strace over a run of sessions one after another, less what
// the node calls in as long a quiet time.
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
#include <functional>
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

// The baseline: a plain echo server on two threads with the node's
// backlog: accept, read the line, write it back, close; one epoll per
// thread over the shared listener.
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

// strace's count of system calls of every thread of `pid` while `work`
// runs, with each call's own count written to standard error; none when
// strace cannot be run or attach.
std::optional<long> traced_calls(pid_t pid, const fs::path& out, const std::function<void()>& work,
                                 bool tell) {
  pid_t tracer = ::fork();
  if (tracer < 0) return std::nullopt;
  if (tracer == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string target = std::to_string(pid);
    ::execlp("strace", "strace", "-f", "-c", "-q", "-o", out.c_str(), "-p", target.c_str(), nullptr);
    ::_exit(127);
  }
  // Attached once every thread of the node names a tracer.
  auto attached = [pid] {
    std::error_code ec;
    bool any = false;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("TracerPid:")) {
          if (std::stol(line.substr(10)) == 0) return false;
          any = true;
        }
      }
    }
    return any;
  };
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    if (::waitpid(tracer, nullptr, WNOHANG) == tracer) return std::nullopt;
    up = attached();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (up) work();
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  if (!up) return std::nullopt;
  std::ifstream summary(out);
  if (!summary) return std::nullopt;
  std::string line;
  // A time in which no call ended has no table.
  long total = 0;
  while (std::getline(summary, line)) {
    if (tell) std::fprintf(stderr, "%s\n", line.c_str());
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
      std::size_t from = line.find_first_not_of(' ', at);
      if (from == std::string::npos) break;
      std::size_t to = line.find(' ', from);
      words.push_back(line.substr(from, to - from));
      at = to == std::string::npos ? line.size() : to;
    }
    if (words.size() >= 5 && words.back() == "total") total = std::stol(words[3]);
  }
  return total;
}

// The node's system calls for one `id` session: `sessions` of them one
// after another, less the calls of a quiet time as long.
std::optional<double> calls_per_session(const Node& node, int sessions) {
  const fs::path out = node.root / "strace.txt";
  double took = 0;
  int answered = 0;
  auto busy = traced_calls(node.pid, out, [&] {
    const double began = now_ms();
    for (int i = 0; i < sessions; ++i) answered += static_cast<int>(client_thread(node.socket(), true, 1).size());
    took = now_ms() - began;
  }, true);
  if (!busy || answered != sessions) return std::nullopt;
  auto quiet = traced_calls(node.pid, out, [&] {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(took));
  }, false);
  if (!quiet) return std::nullopt;
  return static_cast<double>(*busy - *quiet) / sessions;
}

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
    const Run runs[] = {{1, 1000}, {100, 20}};
    // Warm both up.
    measure(at_node, true, 100, 2);
    measure(at_echo, false, 100, 2);
    auto report = [&status](const char* what, int clients, const Figures& f) {
      const char* unit = clients == 1 ? "client" : "clients";
      std::printf("%s p50, %d %s: %.3f ms\n", what, clients, unit, percentile(f.ms, 0.50));
      std::printf("%s p99, %d %s: %.3f ms\n", what, clients, unit, percentile(f.ms, 0.99));
      std::printf("%s answered, %d %s: %zu of %zu sessions\n", what, clients, unit, f.ms.size(), f.asked);
      if (f.ms.size() != f.asked) status = 1;
      std::fflush(stdout);
    };
    for (const auto& run : runs) {
      for (bool to_node : {true, false}) {
        Figures f = measure(to_node ? at_node : at_echo, to_node, run.clients, run.rounds);
        report(to_node ? "id" : "echo", run.clients, f);
      }
    }
    // 1000 clients: five rounds of each, side by side, so that what the
    // machine does meanwhile weighs on both alike.
    constexpr int kRounds = 5;
    Figures id_all, echo_all;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      Figures id = measure(at_node, true, 1000, 1);
      Figures plain = measure(at_echo, false, 1000, 1);
      if (percentile(plain.ms, 0.99) > 0) ratios.push_back(percentile(id.ms, 0.99) / percentile(plain.ms, 0.99));
      id_all.ms.insert(id_all.ms.end(), id.ms.begin(), id.ms.end());
      id_all.asked += id.asked;
      echo_all.ms.insert(echo_all.ms.end(), plain.ms.begin(), plain.ms.end());
      echo_all.asked += plain.asked;
    }
    std::sort(id_all.ms.begin(), id_all.ms.end());
    std::sort(echo_all.ms.begin(), echo_all.ms.end());
    report("id", 1000, id_all);
    report("echo", 1000, echo_all);
    std::sort(ratios.begin(), ratios.end());
    if (ratios.size() == kRounds) {
      std::printf("id/echo p99, 1000 clients, median of %d rounds: %.3f times\n", kRounds, ratios[kRounds / 2]);
    } else {
      status = 1;
    }
    if (auto calls = calls_per_session(*node, 200)) {
      std::printf("id system calls, per session: %.1f calls\n", *calls);
    } else {
      std::fprintf(stderr, "bench-control: the node's system calls weren't counted (is strace there?)\n");
    }
    std::fflush(stdout);
  }
  stop_node(*node);
  return status;
}
