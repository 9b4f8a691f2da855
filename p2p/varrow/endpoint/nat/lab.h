// A NAT lab of network namespaces for tests and benchmarks, private
// addresses only. One outside namespace holds a bridge (10.80.0.1/16, where
// the relay stand-ins listen); each side added is a client namespace,
// either on the bridge itself (no NAT, 10.80.2.N) or behind a NAT namespace
// of its own (inside 10.81.N.1 and client 10.81.N.2, outside 10.80.1.N):
//
//   client 10.81.N.2 --- 10.81.N.1 nat 10.80.1.N --+
//   client 10.80.2.M -------------------------------+-- bridge 10.80.0.1 outside
//
// The NATs are the nftables rule sets of the four kinds below, each with
// a router's firewall that drops unasked traffic to the NAT itself. Full cone
// and address-restricted pin one inside port (`kPinnedPort`), so the
// endpoint behind them binds that port.
//
// Everything made is removed when the lab goes away, and namespaces a dead
// test process left behind are removed before a new lab is made. Needs
// root, iproute2 and nftables.
//
// Thread-safety: made and changed from one thread; `sh` may be called from
// any.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace varrow::endpoint::nat {

enum class NatKind {
  None,               // the client sits on the outside network
  FullCone,           // endpoint-independent mapping and filtering
  AddressRestricted,  // one mapping, let in from the addresses sent to
  PortRestricted,     // one mapping, let in from the address and port sent to
  Symmetric,          // a new mapping per destination
};
inline constexpr NatKind kAllKinds[] = {NatKind::None, NatKind::FullCone, NatKind::AddressRestricted,
                                        NatKind::PortRestricted, NatKind::Symmetric};
std::string_view name(NatKind k);  // "none", "full-cone", ...

// Whether two endpoints behind these NATs can reach each other directly
// once each learned the other's outside address: all but symmetric with
// symmetric or port-restricted, whose filters drop the probes towards the
// symmetric side's unguessable new ports.
bool direct_possible(NatKind a, NatKind b);

inline constexpr std::uint16_t kPinnedPort = 5000;

struct Side {
  NatKind kind = NatKind::None;
  int index = 0;
  std::string client_ns;   // where the endpoint lives
  std::string client_ip;   // the address it binds
  std::string public_ip;   // where the outside sees it (its own without NAT)
  std::string nat_ns;      // empty without NAT
  std::string nat_inside_ip;
  std::string nat_out_iface;  // the NAT's interface on the outside network
};

// The command prefix that runs a program in namespace `ns`. Not "ip netns
// exec": that remounts / and /sys, which fails inside a chroot (whose root
// is no mount point) such as a fresh CI system.
std::string in_ns(const std::string& ns);

class Lab {
 public:
  // Errors: the namespaces cannot be made (not root, no ip or nft).
  static support::Result<std::unique_ptr<Lab>> create();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& outside_ns() const { return outside_; }
  static constexpr const char* kOutsideIp = "10.80.0.1";

  // A new client namespace behind a NAT of `kind`.
  support::Result<Side> add_side(NatKind kind);

  // Gives a side without NAT one more address on the outside network
  // (10.80.0.0/16), which it may bind beside its own.
  support::Status add_address(const Side& side, const std::string& ip) const;

  // Cuts UDP between `side` and `peer_ip` (both ways) where the side meets
  // the outside network; `restore` takes every cut of the side away.
  support::Status cut(const Side& side, const std::string& peer_ip) const;
  support::Status restore(const Side& side) const;
  // The packets the side's cuts dropped so far. Errors: no cut.
  support::Result<std::uint64_t> cut_drops(const Side& side) const;

  // Runs a shell command, for 60 s at most; errors: its exit status (a
  // command killed at the limit among them).
  support::Status sh(const std::string& command) const;

 private:
  Lab() = default;
  support::Status add_nat_rules(const Side& s) const;

  std::string prefix_;
  std::string outside_;
  std::vector<std::string> namespaces_;
  int next_ = 1;
};

}  // namespace varrow::endpoint::nat
