// Network namespaces for the network report's tests: a client behind a NAT
// (nftables masquerade) and an outside network with relay stand-ins,
// private addresses only:
//
//   client 10.71.0.2 --- 10.71.0.1 nat 10.72.0.1 --- 10.72.0.2, 10.72.0.3 outside
//
// Sockets belong to the namespace the thread that made them was in, so a
// test makes the servers' sockets in "outside", then moves its thread into
// "client" and runs everything there on one io_context. Every namespace is
// removed when the lab goes away. Needs root, iproute2 and nftables.
//
// Thread-safety: one lab per test, used from the test's thread.
#pragma once

#include <memory>
#include <string>

#include "support/error.h"

namespace varrow::net_report::testing {

class NetLab {
 public:
  enum class Ns { Client, Nat, Outside };
  // Errors: the namespaces cannot be made (not root, no ip or nft).
  static support::Result<std::unique_ptr<NetLab>> create();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Moves the calling thread into `ns`; `leave` moves it back to where it
  // was when the lab was made.
  support::Status enter(Ns ns);
  void leave();
  // Runs a shell command with `{ns}` names replaced by the real namespace
  // names (e.g. "nsenter --net=/run/netns/{nat} nft ..."). Errors: its exit status.
  support::Status sh(const std::string& command) const;

  const std::string& name(Ns ns) const;
  std::string outside_iface_of_nat() const { return prefix_ + "n1"; }

 private:
  NetLab() = default;
  std::string prefix_;
  std::string names_[3];
  int home_fd_ = -1;
};

}  // namespace varrow::net_report::testing
