/*
 * Runs the real qiv-p2p program as child processes for tests: a long-lived "serve" per node and
 * short-lived clients that use the same data folder. A node writes to files in its temporary root,
 * and start() polls its standard error for the banner that carries the id. A client's standard
 * output comes through a pipe, read line by line, while its standard error goes to a file read at
 * the end. Pairing builds on these, keeping an invite open on one node while the other joins.
 * Processes still running when their object is destroyed are killed and reaped.
 */
#include "serve/testing/nodes.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>

#include "base/devices.h"
#include "base/store.h"
#include "support/testing/stream_socket.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/key.h"
#include "varrow/testing/own_network.h"

#ifndef QIV_P2P_PROGRAM
#error "the node tests need QIV_P2P_PROGRAM, the path of the built qiv-p2p"
#endif

extern char** environ;

namespace qiv_p2p::serve::testing {

namespace fs = std::filesystem;
using varrow::testing::errno_text;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A missing file reads as empty text, the same as a file nothing was written to yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A UDP port free on both 0.0.0.0 and [::] when it was checked, as a node
// binds both.
std::uint16_t free_udp_port() {
  // The system picks an IPv4 port, then the same number is tried on IPv6; if that is taken, the
  // next round starts over with a new port. After 50 rounds the test is marked as failed and the
  // result is 0.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    socklen_t len = sizeof a4;
    if (s4 < 0 || ::bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        ::getsockname(s4, reinterpret_cast<sockaddr*>(&a4), &len) != 0) {
      if (s4 >= 0) ::close(s4);
      continue;
    }
    // Stays true when no IPv6 socket can be made, so a machine without IPv6 can still use the
    // port.
    bool free6 = true;
    if (int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); s6 >= 0) {
      // s4 still holds the port here. Without IPV6_V6ONLY the [::] bind could cover IPv4 too and
      // clash with it.
      int one = 1;
      ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      // Both fields are in network byte order, so the port is copied as it is; ntohs is needed
      // just for the result.
      a6.sin6_port = a4.sin_port;
      free6 = ::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
      ::close(s6);
    }
    ::close(s4);
    if (free6) return ntohs(a4.sin_port);
  }
  ADD_FAILURE() << "no free UDP port";
  return 0;
}

// The environment every program of a node starts from: this process's,
// less what would make it reach the tester's own node or settings.
std::map<std::string, std::string> clean_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // Splits at the first '=', so a value that holds further '=' signs stays whole.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (name.starts_with("QIV_P2P_") || name.starts_with("XDG_") || name == "HOME") continue;
    env[name] = std::string(entry.substr(eq + 1));
  }
  return env;
}

std::vector<std::string> as_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Starts `args` with `env`: standard input from /dev/null, output to the
// given descriptors. The child dies with this process, so a test that
// crashes leaves no node behind.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
            int err_fd, int netns_fd = -1) {
  // Both arrays are built before the fork because filling them allocates. They point into args and
  // env, which outlive the exec; execve does not write through them.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork for the child to compare with. If the parent died before prctl took
  // effect, no death signal would come, so the child sees another parent and exits by itself.
  pid_t parent = ::getpid();
  // Only async-signal-safe calls between fork and exec: another thread may
  // hold the allocator's lock.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A descriptor of -1 leaves the child in this process's network. Status 126 tells a failed
    // namespace switch from 127, a failed exec.
    if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) ADD_FAILURE() << errno_text("fork");
  return pid;
}

// Follows the shell's convention: an exit gives its own code, a signal 128 plus its number, so
// SIGKILL (9) reads as 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Reaps `pid` if it ended within `bound`: its status, or none.
std::optional<int> reap(pid_t pid, milliseconds bound) {
  // A bound of 0 still checks once. None means that the process is still running, while -1 means
  // that waitpid itself failed, for example because the pid was reaped before.
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) return status_of(ws);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Appending keeps what earlier runs of the same node wrote, which start() counts on when it takes
// the file's size as its starting point.
int open_append(const fs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Never negative: poll would take a negative timeout as "wait without limit".
milliseconds left(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

// The static makes the switch happen once per process; later calls get the first call's outcome.
std::string enter_own_network() {
  static const std::string outcome = varrow::testing::enter_network_namespace();
  return outcome;
}

// Empty lines are skipped and a last line without a newline still counts. A line that isn't JSON
// becomes a discarded value instead of throwing, so the list keeps its place.
std::vector<nlohmann::json> Ran::events() const {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < this->out.size()) {
    std::size_t nl = this->out.find('\n', start);
    if (nl == std::string::npos) nl = this->out.size();
    std::string_view line(this->out.data() + start, nl - start);
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    start = nl + 1;
  }
  return out;
}

// Gives the first event of that name, or null. Discarded values are no objects and are passed
// over.
nlohmann::json Ran::event(std::string_view ev) const {
  for (auto& e : events()) {
    if (e.is_object() && e.contains("ev") && e["ev"] == ev) return e;
  }
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Ran& ran) {
  os << "status " << ran.status << (ran.timed_out ? " (killed: ran past its bound)" : "")
     << "\n--- stdout\n"
     << ran.out << "\n--- stderr\n"
     << ran.err;
  return os;
}

Running::Running(pid_t pid, int out_fd, fs::path err_file)
    : pid_(pid), out_fd_(out_fd), err_file_(std::move(err_file)) {}

// The source is left with -1 for both pid and descriptor, so its destructor neither kills the
// process nor closes the pipe that now belong to the new object.
Running::Running(Running&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_file_(std::move(other.err_file_)),
      buffered_(std::move(other.buffered_)),
      out_closed_(other.out_closed_) {}

Running::~Running() {
  // wait() sets pid_ to -1 once it has reaped the process, so a number the system may have given
  // away again is not signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Lines already buffered are returned before the clock or the pipe is looked at, so even a bound
// of 0 drains them. None means either that the bound passed or that the output ended.
std::optional<std::string> Running::next_line(milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // After the end of output, a last piece without a newline is handed out once as a line; the
    // next call gives none.
    if (out_closed_ || out_fd_ < 0) {
      if (buffered_.empty()) return std::nullopt;
      return std::exchange(buffered_, {});
    }
    pollfd p{out_fd_, POLLIN, 0};
    int ready =
        ::poll(&p, 1, static_cast<int>(std::min(left(deadline), milliseconds(100)).count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready > 0) {
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        buffered_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        out_closed_ = true;
      }
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

// Lines that don't match are consumed and lost to later calls, so events have to be awaited in the
// order they are printed. The result is null when the bound passes or the output ends first.
nlohmann::json next_event(Running& client, const std::function<bool(const nlohmann::json&)>& want,
                          milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    auto line = client.next_line(left(deadline));
    if (!line) break;
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (event.is_object() && want(event)) return event;
  }
  return nullptr;
}

// Output is read before the process is reaped: a client that fills the pipe would block and never
// exit if nobody read. Both steps share one deadline. Afterwards the object no longer owns a
// process, and a further call reports status -1.
Ran Running::wait(milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  Ran ran;
  std::string out;
  while (auto line = next_line(left(deadline))) out += *line + "\n";
  // A pid of -1 comes from a failed fork and is reported as status -1 instead of being waited for.
  std::optional<int> status = pid_ > 0 ? reap(pid_, left(deadline)) : std::optional<int>(-1);
  if (!status) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    status = status_of(ws);
    ran.timed_out = true;
    // What it wrote before it was killed.
    while (auto line = next_line(1s)) out += *line + "\n";
  }
  pid_ = -1;
  ran.status = *status;
  ran.out = std::move(out);
  ran.err = slurp(err_file_);
  return ran;
}

// The port and folder are chosen once, here, so a node stopped and started again keeps its address
// and data.
Node::Node(std::string name, Env env) : name_(std::move(name)), env_(std::move(env)) {
  std::string tmpl = (fs::temp_directory_path() / "qiv-node-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << errno_text("mkdtemp");
  root_ = tmpl;
  home_ = root_ / "data";
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "downloads");
  port_ = free_udp_port();
}

Node::~Node() {
  // The node's standard error is printed before its folder is removed, as it is lost after that.
  // The process is ended before the removal too.
  if (::testing::Test::HasFailure()) {
    std::cerr << "--- standard error of node " << name_ << " (" << root_.string() << ")\n"
              << stderr_text() << "---\n";
  }
  kill9();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

::testing::AssertionResult Node::start(milliseconds bound) {
  if (pid_ > 0) return ::testing::AssertionFailure() << name_ << " is running already";
  fs::path err_path = root_ / "serve.err";
  int err_fd = open_append(err_path);
  int out_fd = open_append(root_ / "serve.out");
  // Earlier lives of this node wrote before this point.
  std::error_code ec;
  // If earlier runs left 900 bytes, the search begins at byte 900, so an old banner can't pass for
  // the new one.
  std::uintmax_t from = fs::file_size(err_path, ec);
  if (ec) from = 0;

  auto env = clean_environment();
  env["QIV_P2P_HOME"] = home_.string();
  env["QIV_P2P_PORT"] = std::to_string(port_);
  env["QIV_P2P_NAME"] = name_;
  env["QIV_P2P_DOWNLOADS"] = (root_ / "downloads").string();
  env["HOME"] = user_home().string();
  // The node's own settings go in last and so replace a default of the same name.
  for (const auto& [k, v] : env_) env[k] = v;
  int netns_fd = -1;
  if (!netns_.empty()) {
    netns_fd = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd < 0) return ::testing::AssertionFailure() << netns_ << ": " << errno_text("opening the namespace");
  }
  pid_ = spawn({QIV_P2P_PROGRAM, "serve"}, as_entries(env), out_fd, err_fd, netns_fd);
  if (netns_fd >= 0) ::close(netns_fd);
  ::close(err_fd);
  ::close(out_fd);
  if (pid_ <= 0) return ::testing::AssertionFailure() << "could not start " << name_;

  // "{stamp} qiv-p2p {id} as {name} on [{addresses}]"
  static const std::regex banner(
      R"((^|\n)\d\d:\d\d:\d\d \+[0-9.]+s qiv-p2p (\S+) as .* on \[.*\]\n)");
  const auto deadline = Clock::now() + bound;
  for (;;) {
    std::string all = slurp(err_path);
    std::string text = all.substr(std::min<std::size_t>(from, all.size()));
    std::smatch m;
    // The pattern ends in a newline, so a banner that is half written is not taken; the next round
    // reads the file again. Group 2 is the id.
    if (std::regex_search(text, m, banner)) {
      id_ = m[2];
      return ::testing::AssertionSuccess();
    }
    // A bound of 0 just looks whether the process has ended, which reports a failed start at once
    // instead of after the full bound.
    if (auto status = reap(pid_, 0ms)) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "serve of " << name_ << " ended with status "
                                           << *status << " before its banner; its standard error:\n"
                                           << text;
    }
    if (Clock::now() >= deadline) {
      kill9();
      return ::testing::AssertionFailure() << "no banner from " << name_ << " within "
                                           << bound.count() << " ms; its standard error:\n"
                                           << text;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A client gets the node's data folder and home, but not the node's own extra settings; the caller
// passes what a client needs.
std::vector<std::string> Node::client_env(const Env& extra) const {
  auto env = clean_environment();
  env["QIV_P2P_HOME"] = home_.string();
  env["HOME"] = user_home().string();
  for (const auto& [k, v] : extra) env[k] = v;
  return as_entries(env);
}

// The counter gives each client its own error file, so runs side by side don't mix. The parent's
// copy of the pipe's write end is closed after the spawn; with it open, the reader would never see
// the end of output.
Running Node::start_client(const std::vector<std::string>& args, const Env& env) const {
  fs::path err_file = root_ / ("client-" + std::to_string(runs_++) + ".err");
  int err_fd = open_append(err_file);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errno_text("pipe2");
    pipe_fds[0] = pipe_fds[1] = -1;
  }
  std::vector<std::string> argv{QIV_P2P_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  // No namespace descriptor is passed, so a client runs in the test's own network even when its
  // node has another.
  pid_t pid = spawn(argv, client_env(env), pipe_fds[1], err_fd);
  ::close(pipe_fds[1]);
  ::close(err_fd);
  return Running(pid, pipe_fds[0], err_file);
}

Ran Node::run(const std::vector<std::string>& args, const Env& env, milliseconds bound) const {
  return start_client(args, env).wait(bound);
}

Ran Node::run_json(const std::vector<std::string>& args, const Env& env, milliseconds bound) const {
  // Added last, so it wins over an entry of the same name from the caller.
  Env with = env;
  with.emplace_back("QIV_P2P_JSON", "");
  return run(args, with, bound);
}

void Node::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Gives the exit status, or -1 when no node was running or it had to be killed at the bound. The
// node counts as stopped afterwards in each case.
int Node::wait_exit(milliseconds bound) {
  if (pid_ <= 0) return -1;
  if (auto status = reap(pid_, bound)) {
    pid_ = -1;
    return *status;
  }
  kill9();
  return -1;
}

// A node that ends itself on the signal gives its own exit code; one that the signal kills gives
// 128 + 15 = 143.
int Node::sigterm(milliseconds bound) {
  signal(SIGTERM);
  return wait_exit(bound);
}

// Waits without a bound, since SIGKILL can't be caught, and clears pid_, so a second call does
// nothing.
void Node::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Node::stderr_text() const {
  return slurp(root_ / "serve.err");
}

namespace {

// Accepts the null that Ran::event() gives for a missing event, and then returns no words.
std::vector<std::string> picture_words(const nlohmann::json& event) {
  std::vector<std::string> words;
  if (!event.is_object() || !event.contains("pictures") || !event["pictures"].is_array())
    return words;
  for (const auto& w : event["pictures"]) {
    if (w.is_string()) words.push_back(w.get<std::string>());
  }
  return words;
}

}  // namespace

::testing::AssertionResult start_paired(Node& a, Node& b, Paired& out) {
  if (auto started = a.start(); !started) return started;
  if (auto started = b.start(); !started) return started;
  if (auto paired = pair(a, b, out); !paired) return paired;
  // pair() reports success even when a program ended with an error status, so the join's status is
  // checked here.
  if (out.join.status != 0) return ::testing::AssertionFailure() << "the join ended with " << out.join;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult pair(Node& a, Node& b, Paired& out, const std::string& a_answer,
                                const std::string& b_answer, milliseconds bound,
                                const std::function<void(const Paired&)>& before_join) {
  // One deadline covers the whole exchange, each step getting what the earlier ones left.
  const auto deadline = Clock::now() + bound;
  Running invite = a.start_client({"invite"}, {{"QIV_P2P_JSON", ""}, {"QIV_P2P_ANSWER", a_answer}});
  // Lines read here are gone from the client's pipe, so they are put in front of what wait()
  // collects later to make the invite's output complete.
  std::string read_so_far;
  for (;;) {
    auto line = invite.next_line(left(deadline));
    if (!line) {
      out.invite = invite.wait(1s);
      out.invite.out = read_so_far + out.invite.out;
      return ::testing::AssertionFailure() << "the invite on " << a.name() << " showed no ticket:\n"
                                           << out.invite;
    }
    read_so_far += *line + "\n";
    auto ev = nlohmann::json::parse(*line, nullptr, false);
    if (ev.is_object() && ev.contains("ev") && ev["ev"] == "invite") {
      if (ev.contains("ticket") && ev["ticket"].is_string()) out.ticket = ev["ticket"];
      if (ev.contains("code") && ev["code"].is_string()) out.code = ev["code"];
      break;
    }
  }
  // Runs while the invite is still open and the ticket and code are known, but before the join
  // starts.
  if (before_join) before_join(out);
  out.join =
      b.run_json({"join", out.ticket, out.code}, {{"QIV_P2P_ANSWER", b_answer}}, left(deadline));
  out.invite = invite.wait(left(deadline));
  out.invite.out = read_so_far + out.invite.out;
  out.invite_pictures = picture_words(out.invite.event("pictures"));
  out.join_pictures = picture_words(out.join.event("pictures"));
  // Running past the bound is the failure here; error statuses are left in out for tests that
  // expect a refusal.
  if (out.invite.timed_out || out.join.timed_out)
    return ::testing::AssertionFailure()
           << "pairing " << a.name() << " and " << b.name() << " ran past its bound\n--- invite\n"
           << out.invite << "\n--- join\n"
           << out.join;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult claim_as_own_device(const Node& who, const Node& target,
                                               const std::string& name) {
  // The record is written on one side: who's devices.json is replaced by a list holding just the
  // target, and the target learns nothing of it. The target must have been started, as its id is
  // read from the banner.
  auto key = varrow::PublicKey::from_str(target.id());
  if (!key) return ::testing::AssertionFailure() << "not a node id: " << target.id();
  qiv_p2p_base::store::Device record;
  record.id = target.id();
  record.name = name;
  record.kind = "mac";
  record.added = 1;
  varrow::EndpointAddr at(*key);
  // Loopback with the target's port, so both nodes have to share a network.
  at.addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, target.port())));
  record.addr = at;
  std::error_code ec;
  fs::create_directories(who.home(), ec);
  auto written = qiv_p2p_base::store::write_whole(who.home() / "devices.json",
                                                  qiv_p2p_base::store::devices_text({record}));
  if (!written) return ::testing::AssertionFailure() << written.error().to_string();
  return ::testing::AssertionSuccess();
}

// Gives the event that ended the request, "done" or "error". An empty object stands for no
// connection, a failed send, or a connection that ended first.
nlohmann::json control_request(const Node& node, const nlohmann::json& request, std::chrono::seconds bound) {
  int fd = support::testing::connect_unix((node.home() / "sock").string(), bound);
  if (fd < 0) return nlohmann::json::object();
  nlohmann::json ended = nlohmann::json::object();
  std::string back;
  if (support::testing::send_whole(fd, request.dump() + "\n")) {
    char chunk[4096];
    for (bool done = false; !done;) {
      // One recv may bring several lines or part of one: whole lines are taken off the front, and
      // a rest without a newline waits in back for the next chunk.
      for (auto nl = back.find('\n'); nl != std::string::npos && !done; nl = back.find('\n')) {
        auto event = nlohmann::json::parse(back.substr(0, nl), nullptr, false);
        back.erase(0, nl + 1);
        done = event.is_object() && (event["ev"] == "done" || event["ev"] == "error");
        if (done) ended = std::move(event);
      }
      if (done) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      back.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ended;
}

}  // namespace qiv_p2p::serve::testing
