// A network of the test's own: a fresh network namespace holding only its
// loopback interface, so tests and benchmarks never touch the machine's
// network. Without the privilege to make one, a user namespace of our own
// gives it, mapping this user onto itself so that files keep their owner.
// Each returns the reason it failed, empty on success; the namespace is the
// calling thread's (call it before any other thread starts).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace varrow::testing {

inline std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

inline std::string bring_loopback_up() {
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

inline std::string enter_network_namespace() {
  if (::unshare(CLONE_NEWNET) == 0) return bring_loopback_up();
  if (errno != EPERM) return errno_text("unshare(CLONE_NEWNET)");
  auto write_file = [](const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return errno_text("unshare(CLONE_NEWNET) is not permitted, nor in a user namespace");
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
      !write_file("/proc/self/gid_map", gid + " " + gid + " 1"))
    return errno_text("mapping the user into its namespace");
  return bring_loopback_up();
}

}  // namespace varrow::testing
