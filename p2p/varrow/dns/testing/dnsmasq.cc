/*
 * Runs a real dnsmasq as a child process for one test. The zone is written to a configuration file
 * in a fresh temporary folder, the child is spawned on a port that was free a moment ago, and a
 * small query is repeated until something comes back. The Dnsmasq object owns both the process and
 * the folder; a zero pid or an empty folder name tells its destructor to leave that part alone.
 */
#include "varrow/dns/testing/dnsmasq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

extern char** environ;

namespace varrow::dns::testing {
namespace {

constexpr const char* kProgram = "/usr/sbin/dnsmasq";

// Whether a DNS query for "." gets any answer on `port` within 100 ms.
bool answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // 100000 microseconds. Nothing else paces the loop in `start`: its 50 probes at up to 100 ms
  // each make the 5 s limit.
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // id 1, recursion desired, one question: ". IN NS"
  const unsigned char query[] = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  unsigned char buf[512];
  // Any reply counts, even one carrying a DNS error, since it already shows that the server is up.
  bool ok = ::recv(fd, buf, sizeof buf, 0) > 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
// before returning, so another process may take the port; `start` copes by trying again.
std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

support::Result<std::unique_ptr<Dnsmasq>> Dnsmasq::start(const Zone& zone) {
  if (::access(kProgram, X_OK) != 0)
    return support::fail(fmt::format("{} is not installed", kProgram));
  char dir_template[] = "/tmp/qiv-dnsmasq-XXXXXX";
  if (!::mkdtemp(dir_template)) return support::fail(support::Error::from_errno(errno));
  std::string dir = dir_template;
  std::string conf = dir + "/dnsmasq.conf";
  {
    // The inner block closes the file, and so flushes it, before dnsmasq is spawned to read it.
    std::ofstream out(conf);
    for (const auto& [name, text] : zone.txt)
      out << "txt-record=" << name << ",\"" << text << "\"\n";
    for (const auto& [name, addr] : zone.hosts)
      out << "host-record=" << name << "," << addr << "\n";
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_udp_port();
    std::vector<std::string> args = {kProgram,
                                     "--keep-in-foreground",
                                     "--conf-file=" + conf,
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--except-interface=nonexistent0",
                                     fmt::format("--port={}", port),
                                     "--pid-file=",
                                     "--log-facility=" + dir + "/log"};
    // Started as root, dnsmasq normally switches to an unprivileged user, who has no access to the
    // 0700 folder mkdtemp makes.
    if (::geteuid() == 0) args.push_back("--user=root");
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must not change or go before the spawn.
    // The list ends with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so `rc` is used and not errno.
    if (int rc = ::posix_spawn(&pid, kProgram, nullptr, nullptr, argv.data(), environ); rc != 0) {
      return support::fail(support::Error::from_errno(rc).context("couldn't start dnsmasq"));
    }
    // From here on, leaving the scope stops the child and removes the folder, unless the fields
    // are cleared first.
    std::unique_ptr<Dnsmasq> server(new Dnsmasq(pid, port, dir));
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The child has been reaped, so its pid may be reused; zero keeps the destructor from
        // signalling or waiting for it.
        server->pid_ = 0;
        break;  // it ended: most likely the port was taken meanwhile
      }
      if (answers(port)) return server;
    }
    if (server->pid_ == 0) {
      server->dir_.clear();  // keep the folder for the next attempt
      continue;
    }
    return support::fail("dnsmasq did not answer within 5 s");
  }
  // Each failed attempt gave up its claim on the folder, so it is removed here.
  std::filesystem::remove_all(dir);
  return support::fail("dnsmasq did not start");
}

Dnsmasq::~Dnsmasq() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace varrow::dns::testing
