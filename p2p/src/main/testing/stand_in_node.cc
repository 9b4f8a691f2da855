/*
 * Plays a node's side of the control socket for a test. The constructor has the socket listening
 * before it starts the thread that runs serve, so a client may connect at once. That thread takes
 * one client, then follows the script until it ends, a read or send fails, or stop_ is set. Its
 * lines gather in received_ under mu_, and readers join the thread before they copy them.
 */
#include "main/testing/stand_in_node.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qiv_p2p::testing {

namespace fs = std::filesystem;

namespace {

fs::path fresh_folder() {
  std::string tmpl = (fs::temp_directory_path() / "qiv-node-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Waits at most a few seconds for the descriptor to be readable, so a
// client that never comes cannot hang the test.
bool readable(int fd, const std::atomic<bool>& stop) {
  // Polls in slices of 50 ms, so a stop_ set by another thread is noticed soon, not after the
  // whole ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
  }
  return false;
}

// Reads a byte at a time and takes nothing past the newline. A line cut off by the end of the
// stream gives false, so callers don't record it.
bool read_line(int fd, std::string& line, const std::atomic<bool>& stop) {
  line.clear();
  char c;
  for (;;) {
    if (!readable(fd, stop)) return false;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace

StandInNode::StandInNode(std::vector<std::string> script)
    : home_(fresh_folder()), script_(std::move(script)) {
  env_.set("QIV_P2P_HOME", home_.string());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (home_ / "sock").string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    std::abort();
  }
  thread_ = std::thread([this, listener] { serve(listener); });
}

StandInNode::~StandInNode() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::error_code ec;
  fs::remove_all(home_, ec);
}

void StandInNode::serve(int listener) {
  if (!readable(listener, stop_)) {
    ::close(listener);
    return;
  }
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (conn < 0) return;
  std::string line;
  if (read_line(conn, line, stop_)) {
    std::lock_guard lock(mu_);
    received_.push_back(line);
  }
  for (const auto& step : script_) {
    if (step == kRead) {
      if (!read_line(conn, line, stop_)) break;
      std::lock_guard lock(mu_);
      received_.push_back(line);
    } else {
      std::string out = step + "\n";
      // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and end the test
      // process.
      if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  ::close(conn);
}

std::vector<std::string> StandInNode::received() {
  // After a first call the thread is no longer joinable, so later calls just copy.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> StandInNode::stop() {
  stop_ = true;
  return received();
}

NoNode::NoNode() : home_(fresh_folder()) {
  env_.set("QIV_P2P_HOME", home_.string());
}

NoNode::~NoNode() {
  std::error_code ec;
  fs::remove_all(home_, ec);
}

}  // namespace qiv_p2p::testing
