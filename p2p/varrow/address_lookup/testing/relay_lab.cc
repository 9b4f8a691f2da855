#include "varrow/address_lookup/testing/relay_lab.h"

#include <sched.h>

#include <cstdlib>

#include "varrow/testing/own_network.h"

namespace varrow::address_lookup::testing {

using varrow::testing::errno_text;

bool ip_command(const std::string& args) {
  const std::string line = "ip " + args + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string enter_lab_network() {
  static const std::string outcome = [] {
    if (::unshare(CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNET)");
    if (auto why = varrow::testing::bring_loopback_up(); !why.empty()) return why;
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
