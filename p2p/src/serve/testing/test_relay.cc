#include "serve/testing/test_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifndef QIV_P2P_PROGRAM
#error "the test relay sits beside the built qiv-p2p: QIV_P2P_PROGRAM is needed"
#endif

namespace qiv_p2p::serve::testing {

namespace {

namespace fs = std::filesystem;

fs::path program() { return fs::path(QIV_P2P_PROGRAM).parent_path() / "test-relay"; }

// Runs `args` with standard output into `out_fd` (or /dev/null); its pid.
pid_t start(const std::vector<std::string>& args, int out_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TestRelay::TestRelay(Options options)
    : dir_(fs::temp_directory_path() / ("qiv-test-relay-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
  fs::create_directories(dir_);
  if (int rc = wait_for(start({program().string(), "make-ca", dir_.string()}, -1)); rc != 0) {
    failure_ = "test-relay make-ca ended with " + std::to_string(rc);
    return;
  }
  std::vector<std::string> args = {program().string(), "--cert", (dir_ / "cert.pem").string(), "--key",
                                    (dir_ / "key.pem").string()};
  if (options.access_port) {
    args.push_back("--access");
    args.push_back("http://127.0.0.1:" + std::to_string(*options.access_port) + "/");
  }
  if (options.report_answers) {
    for (const char* a : {"--qad-port", "7842", "--portal-port", "80"}) args.push_back(a);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  pid_ = start(args, fds[1]);
  ::close(fds[1]);
  // Its first line is its URL; 10 s for a loaded machine.
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[256];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) {
    url_ = line.substr(0, nl);
  } else {
    failure_ = "test-relay did not say its URL";
    stop();
  }
}

TestRelay::~TestRelay() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TestRelay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_for(pid_);
  pid_ = -1;
}

}  // namespace qiv_p2p::serve::testing
