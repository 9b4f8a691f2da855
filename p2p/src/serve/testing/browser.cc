/*
 * Runs headless Chromium as a child process and collects what pages post to a loopback HTTP
 * listener. A browser either lives as long as its object or runs once so that its DOM can be read;
 * both ways share the argument list, a fresh folder for profile and output, and a process group
 * that is killed as a whole. The listener has one thread, which serves one connection at a time
 * and appends bodies under a mutex, then wakes the waiting test.
 */
#include "serve/testing/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/testing/stream_socket.h"

namespace qiv_p2p::serve::testing {

namespace fs = std::filesystem;

namespace {

// The counter is shared by all prefixes: if the third call in process 812 passes "browser", it
// gets "browser-812-2". A folder left by an earlier process with the same id is emptied first.
fs::path fresh_folder(const char* what) {
  static std::atomic<int> count = 0;
  fs::path dir = fs::temp_directory_path() /
                 (std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The browser's arguments for a headless run of one page.
std::vector<std::string> browser_args(const std::string& program, const fs::path& profile) {
  return {program,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-dev-shm-usage",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-extensions",
          "--disable-background-networking",
          "--user-data-dir=" + profile.string()};
}

// The parent returns at once with the child's pid, or -1 when fork fails. The child leads a
// process group of its own, which lets the helpers it starts be killed along with it. A program
// that can't be executed shows up as exit status 127.
pid_t spawn(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  // The profile's home: nothing of the user's own is read.
  ::setenv("HOME", (out.parent_path() / "home").c_str(), 1);
  // execv wants a null-terminated array of pointers; they point into the child's own copy of args,
  // which lives until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

void end_group(pid_t pid) {
  // Without this check a pid of -1 would turn into a signal to process 1, and 0 into one to the
  // caller's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A file that can't be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<std::string> chromium_program() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

// Without an installed Chromium pid_ stays -1: nothing runs, log() is empty and the destructor has
// no process to end.
Browser::Browser(const std::string& url) : profile_(fresh_folder("browser")) {
  auto program = chromium_program();
  if (!program) return;
  auto args = browser_args(*program, profile_ / "profile");
  args.push_back(url);
  pid_ = spawn(std::move(args), profile_ / "out.txt", profile_ / "err.txt");
}

// The group is killed before its folder goes, so the browser isn't writing there during the
// removal. The error code keeps a failed removal from throwing out of a destructor.
Browser::~Browser() {
  end_group(pid_);
  std::error_code ec;
  fs::remove_all(profile_, ec);
}

std::string Browser::log() const { return read_text(profile_ / "err.txt"); }

std::string dump_dom(const std::string& url, std::chrono::seconds budget) {
  auto program = chromium_program();
  if (!program) return "<no chromium>";
  fs::path dir = fresh_folder("browser-dom");
  auto args = browser_args(*program, dir / "profile");
  // The flag takes milliseconds: the default 30 seconds become 30000.
  args.push_back("--virtual-time-budget=" + std::to_string(budget.count() * 1000));
  args.push_back("--dump-dom");
  args.push_back(url);
  pid_t pid = spawn(std::move(args), dir / "out.txt", dir / "err.txt");
  // Bounded: a browser that hangs is ended.
  const auto until = std::chrono::steady_clock::now() + budget + std::chrono::seconds(60);
  int status = 0;
  // waitpid gives 0 while the browser runs, and its pid once it has ended and been reaped. The
  // kill after the loop is for helpers of the group that outlive it.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      end_group(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  std::string out = read_text(dir / "out.txt");
  if (out.empty()) out = "<nothing; the browser said:>\n" + read_text(dir / "err.txt");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

// The mutex guards bodies; stop is atomic because the serving thread reads it without the lock.
struct Reports::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> bodies;
  std::atomic<bool> stop = false;
  std::thread thread;
};

namespace {

// One request: its body once the declared length is there (or the peer
// stopped sending).
std::string take_request(int fd) {
  std::string data;
  char buf[65536];
  // Limits each single recv to 30 seconds, so a silent peer can't hold the serving thread forever.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = data.substr(0, end);
      // Header names are case-insensitive. The lowering works on a copy of the head, so the body
      // keeps its case.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      // With the blank line found at 40 and a declared length of 5, this waits for 40 + 4 + 5 = 49
      // bytes. Without a Content-Length the length is 0 and the body empty.
      if (data.size() >= end + 4 + length) return data.substr(end + 4, length);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Reports::Reports() : state_(std::make_unique<State>()) {
  const auto listening = support::testing::listen_loopback();
  listener_ = listening.fd;
  port_ = listening.port;
  state_->thread = std::thread([this, state = state_.get()] {
    while (!state->stop) {
      pollfd p{listener_, POLLIN, 0};
      // Waking every 100 ms lets an idle thread notice stop soon after it is set.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string body = take_request(fd);
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
      ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(fd);
      // Requests without a body, and those cut off before their declared length, are answered but
      // not kept.
      if (body.empty()) continue;
      std::lock_guard lock(state->mutex);
      state->bodies.push_back(std::move(body));
      state->arrived.notify_all();
    }
  });
}

// The thread uses both the listener and the state, so it is joined before either goes. The join
// waits for a request still being read.
Reports::~Reports() {
  state_->stop = true;
  state_->thread.join();
  ::close(listener_);
}

// The body is copied and stays in the list, so later calls give the same one. A body that arrived
// before the call is returned without waiting.
std::optional<std::string> Reports::first(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  if (!state_->arrived.wait_for(lock, bound, [&] { return !state_->bodies.empty(); })) return std::nullopt;
  return state_->bodies.front();
}

}  // namespace qiv_p2p::serve::testing
