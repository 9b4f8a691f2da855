#include "varrow/address_lookup/testing/relay_lab.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varrow::address_lookup::testing {

namespace {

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

}  // namespace varrow::address_lookup::testing
