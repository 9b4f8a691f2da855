#include "varrow/address_lookup/testing/relay_lab.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace varrow::address_lookup::testing {

namespace {

namespace fs = std::filesystem;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string bring_lo_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    why = errno_text("reading the flags of lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) why = errno_text("bringing lo up");
  }
  ::close(s);
  return why;
}

// The test relay program: built beside the test programs (tests/ and bin/
// share the build folder).
fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "test-relay"; }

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

bool ip_command(const std::string& args) {
  const std::string line = "ip " + args + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string enter_lab_network() {
  static const std::string outcome = [] {
    if (::unshare(CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNET)");
    if (auto why = bring_lo_up(); !why.empty()) return why;
    // A veth pair whose far end stays in the namespace too: the dummy
    // interface's module is not everywhere.
    const std::string lab = kLabInterface;
    if (!ip_command("link add " + lab + " type veth peer name " + lab + "p") ||
        !ip_command("addr add 10.77.0.1/24 dev " + lab) || !ip_command("link set " + lab + "p up") ||
        !ip_command("link set " + lab + " up")) {
      return std::string("the ip program could not make the lab's interface");
    }
    return std::string();
  }();
  return outcome;
}

RelayProcess::RelayProcess()
    : dir_(fs::temp_directory_path() / ("qiv-relay-lab-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
  fs::create_directories(dir_);
  if (!fs::exists(program())) {
    failure_ = program().string() + " is not built";
    return;
  }
  if (int rc = wait_for(start({program().string(), "make-ca", dir_.string()}, -1)); rc != 0) {
    failure_ = "test-relay make-ca ended with " + std::to_string(rc);
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = errno_text("pipe2");
    return;
  }
  pid_ = start({program().string(), "--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string(),
                "--qad-port", "7842", "--portal-port", "80"},
               fds[1]);
  ::close(fds[1]);
  // Its first line is its URL; 30 s for a loaded machine.
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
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
  }
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_for(pid_);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string RelayProcess::ca_pem() const {
  std::ifstream in(dir_ / "ca.pem", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace varrow::address_lookup::testing
