/*
 * Builds a three-namespace network by running one shell script as root, moves the calling thread
 * in and out of it, and takes it down again. create() first clears labs whose process has died,
 * then fixes the names, saves the thread's own namespace and runs the script through sh(). Names
 * and saved descriptor are set before the script runs, so a build that fails halfway is still
 * undone by the destructor.
 */
#include "varrow/net_report/testing/netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

namespace varrow::net_report::testing {

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // Steps over the inserted text, so a replacement that contains `from` is not replaced again.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Namespaces a test left behind when it died before its lab went away
// (its process is gone): removed before a new lab is made.
void remove_stale_labs() {
  std::error_code ec;
  // With `ec` given, a missing /run/netns yields an empty range instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    std::smatch m;
    static const std::regex kLab("^q([0-9]+)-(client|nat|out)$");
    if (!std::regex_match(name, m, kLab)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    // Signal 0 only tests for existence. Anything but ESRCH, such as EPERM, means the process may
    // still be alive, so its namespaces stay.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", name).c_str());
  }
}

}  // namespace

support::Result<std::unique_ptr<NetLab>> NetLab::create() {
  if (::geteuid() != 0) return support::fail("network namespaces need root");
  remove_stale_labs();
  std::unique_ptr<NetLab> lab(new NetLab());
  // The prefix also starts the interface names, which Linux limits to 15 characters: process
  // 1234567 gives "q1234567" and "q1234567c0", 10 characters. remove_stale_labs reads the process
  // id back out of it.
  lab->prefix_ = fmt::format("q{}", ::getpid() % 10000000);
  lab->names_[0] = lab->prefix_ + "-client";
  lab->names_[1] = lab->prefix_ + "-nat";
  lab->names_[2] = lab->prefix_ + "-out";
  // thread-self, not self: setns moves a single thread, and self would name the main thread's
  // namespace.
  lab->home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (lab->home_fd_ < 0) return support::fail(support::Error::from_errno(errno).context("opening this thread's namespace"));
  const std::string p = lab->prefix_;
  // Two passes fill this in: fmt replaces {p} and turns doubled braces into single ones, then sh()
  // replaces the {client}, {nat} and {out} that remain.
  const std::string script = fmt::format(
      "set -e\n"
      // nsenter rather than "ip netns exec" or "ip -n", which remount / and
      // /sys and so fail inside a chroot (whose root is no mount point).
      "for n in {{client}} {{nat}} {{out}}; do ip netns add $n; nsenter --net=/run/netns/$n ip link set lo up; done\n"
      "ip link add {p}c0 type veth peer name {p}n0\n"
      "ip link set {p}c0 netns {{client}}; ip link set {p}n0 netns {{nat}}\n"
      "ip link add {p}n1 type veth peer name {p}s0\n"
      "ip link set {p}n1 netns {{nat}}; ip link set {p}s0 netns {{out}}\n"
      "nsenter --net=/run/netns/{{client}} ip addr add 10.71.0.2/24 dev {p}c0\n"
      "nsenter --net=/run/netns/{{nat}} ip addr add 10.71.0.1/24 dev {p}n0\n"
      "nsenter --net=/run/netns/{{nat}} ip addr add 10.72.0.1/24 dev {p}n1\n"
      "nsenter --net=/run/netns/{{out}} ip addr add 10.72.0.2/24 dev {p}s0\n"
      "nsenter --net=/run/netns/{{out}} ip addr add 10.72.0.3/24 dev {p}s0\n"
      "nsenter --net=/run/netns/{{client}} ip link set {p}c0 up; nsenter --net=/run/netns/{{nat}} ip link set {p}n0 up\n"
      "nsenter --net=/run/netns/{{nat}} ip link set {p}n1 up; nsenter --net=/run/netns/{{out}} ip link set {p}s0 up\n"
      "nsenter --net=/run/netns/{{client}} ip route add default via 10.71.0.1\n"
      "nsenter --net=/run/netns/{{nat}} sh -c \"echo 1 > /proc/sys/net/ipv4/ip_forward\"\n"
      "echo 'table ip nat {{ chain post {{ type nat hook postrouting priority 100; oifname \"{p}n1\" masquerade; }}; }}' "
      "| nsenter --net=/run/netns/{{nat}} nft -f -\n",
      fmt::arg("p", p));
  if (auto st = lab->sh(script); !st) return support::fail(std::move(st).error().context("building the namespaces"));
  return lab;
}

NetLab::~NetLab() {
  // Goes home first, while home_fd_ is still open, so the thread does not stay in a namespace
  // about to be removed.
  leave();
  if (home_fd_ >= 0) ::close(home_fd_);
  for (const auto& n : names_) {
    if (n.empty()) continue;
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", n).c_str());
  }
}

const std::string& NetLab::name(Ns ns) const { return names_[static_cast<int>(ns)]; }

support::Status NetLab::enter(Ns ns) {
  const int fd = ::open(fmt::format("/run/netns/{}", name(ns)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context("opening the namespace"));
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved because close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return support::fail(support::Error::from_errno(err).context("entering the namespace"));
  return {};
}

void NetLab::leave() {
  if (home_fd_ >= 0) (void)::setns(home_fd_, CLONE_NEWNET);
}

support::Status NetLab::sh(const std::string& command) const {
  std::string c = replace_all(command, "{client}", names_[0]);
  c = replace_all(c, "{nat}", names_[1]);
  c = replace_all(c, "{out}", names_[2]);
  // Quoting comes after the names are filled in: each ' becomes '\'' so the outer quotes hold. rc
  // is the raw wait status, so exit code 1 is reported as 256.
  const int rc = std::system(fmt::format("sh -c '{}'", replace_all(c, "'", "'\\''")).c_str());
  if (rc != 0) return support::fail(fmt::format("command failed ({}): {}", rc, c));
  return {};
}

}  // namespace varrow::net_report::testing
