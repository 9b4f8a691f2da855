/*
 * Turns requests for test networks into shell scripts of `ip`, `nsenter` and `nft`, run through
 * `Lab::sh`, which makes an error of a nonzero status. `create` comes first, since it makes the
 * bridge every side is plugged into; `add_side` then wires the interfaces and loads the NAT rules,
 * and the `Side` it returns is the handle for cutting, counting and restoring. Each namespace is
 * recorded in `namespaces_` before its script runs, so the destructor also clears half-made ones.
 */
#include "varrow/endpoint/nat/lab.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

namespace varrow::endpoint::nat {

namespace {

// Makes one shell word of a text. Nothing but the quote itself is special inside single quotes, so
// each one is closed, escaped and reopened: it's becomes 'it'\''s'. The scripts need this, as they
// hold quotes of their own.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Labs of test processes that died before their lab went away.
void remove_stale_labs() {
  std::error_code ec;
  static const std::regex kLab("^qn([0-9]+)-[a-z0-9]+$");
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kLab)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    // Signal 0 only asks whether the process exists. An error other than ESRCH, such as EPERM,
    // does not prove it gone, so the namespace is kept then too.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", name).c_str());
  }
}

}  // namespace

std::string in_ns(const std::string& ns) { return "nsenter --net=/run/netns/" + ns; }

std::string_view name(NatKind k) {
  switch (k) {
    case NatKind::None: return "none";
    case NatKind::FullCone: return "full-cone";
    case NatKind::AddressRestricted: return "address-restricted";
    case NatKind::PortRestricted: return "port-restricted";
    case NatKind::Symmetric: return "symmetric";
  }
  return "?";
}

// `hard` looks at the pair in one order only, so it is asked both ways: for port-restricted with
// symmetric, `hard(a, b)` is false but `hard(b, a)` is true, and the answer is no.
bool direct_possible(NatKind a, NatKind b) {
  auto hard = [](NatKind x, NatKind y) {
    return x == NatKind::Symmetric && (y == NatKind::Symmetric || y == NatKind::PortRestricted);
  };
  return !hard(a, b) && !hard(b, a);
}

// With `-e` a script of several lines stops at its first failing one. `timeout` sends SIGTERM
// after 60 s and SIGKILL 5 s later. `rc` is the wait status from `std::system`, so an exit code of
// 1 shows as 256 in the message.
support::Status Lab::sh(const std::string& command) const {
  // A command that hangs (a tool waiting on a lock) fails the lab instead
  // of holding it for good.
  const int rc = std::system(("timeout -k 5 60 sh -ec " + quoted(command)).c_str());
  if (rc != 0) return support::fail(fmt::format("command failed ({}): {}", rc, command));
  return {};
}

support::Result<std::unique_ptr<Lab>> Lab::create() {
  if (::geteuid() != 0) return support::fail("network namespaces need root");
  remove_stale_labs();
  std::unique_ptr<Lab> lab(new Lab());
  // The process id keeps the labs of concurrent processes apart and tells `remove_stale_labs`
  // whose they were. Two labs alive in one process would clash. Interface names must fit Linux's
  // 15 characters: `qn`, 7 digits, a 3-digit index and one letter make 13.
  lab->prefix_ = fmt::format("qn{}", ::getpid() % 10000000);
  lab->outside_ = lab->prefix_ + "-o";
  lab->namespaces_.push_back(lab->outside_);
  const std::string script = fmt::format(
      "ip netns add {o}\n"
      "nsenter --net=/run/netns/{o} ip link set lo up\n"
      "nsenter --net=/run/netns/{o} ip link add {p}br type bridge\n"
      "nsenter --net=/run/netns/{o} ip addr add {ip}/16 dev {p}br\n"
      "nsenter --net=/run/netns/{o} ip link set {p}br up\n",
      fmt::arg("o", lab->outside_), fmt::arg("p", lab->prefix_), fmt::arg("ip", kOutsideIp));
  if (auto st = lab->sh(script); !st) return support::fail(std::move(st).error().context("making the outside network"));
  return lab;
}

// Interfaces and nft tables go with their namespace, so nothing else is undone. Failures are
// ignored, as a recorded name may belong to a namespace that was never made.
Lab::~Lab() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", *it).c_str());
}

support::Result<Side> Lab::add_side(NatKind kind) {
  if (next_ > 250) return support::fail("the lab holds at most 250 sides");
  Side s;
  s.kind = kind;
  s.index = next_++;
  const std::string p = fmt::format("{}{}", prefix_, s.index);
  s.client_ns = fmt::format("{}-c{}", prefix_, s.index);
  namespaces_.push_back(s.client_ns);
  std::string script = fmt::format(
      "ip netns add {c}\n"
      "nsenter --net=/run/netns/{c} ip link set lo up\n",
      fmt::arg("c", s.client_ns));
  if (kind == NatKind::None) {
    s.client_ip = fmt::format("10.80.2.{}", s.index);
    s.public_ip = s.client_ip;
    script += fmt::format(
        "ip link add {p}c type veth peer name {p}b\n"
        "ip link set {p}c netns {c}\n"
        "ip link set {p}b netns {o}\n"
        "nsenter --net=/run/netns/{o} ip link set {p}b master {pre}br up\n"
        "nsenter --net=/run/netns/{c} ip addr add {ip}/16 dev {p}c\n"
        "nsenter --net=/run/netns/{c} ip link set {p}c up\n",
        fmt::arg("p", p), fmt::arg("c", s.client_ns), fmt::arg("o", outside_), fmt::arg("pre", prefix_),
        fmt::arg("ip", s.client_ip));
  } else {
    s.nat_ns = fmt::format("{}-n{}", prefix_, s.index);
    namespaces_.push_back(s.nat_ns);
    s.client_ip = fmt::format("10.81.{}.2", s.index);
    s.nat_inside_ip = fmt::format("10.81.{}.1", s.index);
    s.public_ip = fmt::format("10.80.1.{}", s.index);
    s.nat_out_iface = p + "e";
    // Two veth pairs chain client, NAT and bridge: `c` to `i` inside, `e` to `b` outside. The
    // write to `ip_forward` sits in an inner `sh -c` because /proc/sys/net shows the namespace of
    // the process that opens it; a redirect done by the outer shell would change the caller's
    // namespace instead.
    script += fmt::format(
        "ip netns add {n}\n"
        "nsenter --net=/run/netns/{n} ip link set lo up\n"
        "ip link add {p}c type veth peer name {p}i\n"
        "ip link set {p}c netns {c}\n"
        "ip link set {p}i netns {n}\n"
        "ip link add {p}e type veth peer name {p}b\n"
        "ip link set {p}e netns {n}\n"
        "ip link set {p}b netns {o}\n"
        "nsenter --net=/run/netns/{o} ip link set {p}b master {pre}br up\n"
        "nsenter --net=/run/netns/{c} ip addr add {cip}/24 dev {p}c\n"
        "nsenter --net=/run/netns/{c} ip link set {p}c up\n"
        "nsenter --net=/run/netns/{c} ip route add default via {nip}\n"
        "nsenter --net=/run/netns/{n} ip addr add {nip}/24 dev {p}i\n"
        "nsenter --net=/run/netns/{n} ip link set {p}i up\n"
        "nsenter --net=/run/netns/{n} ip addr add {pub}/16 dev {p}e\n"
        "nsenter --net=/run/netns/{n} ip link set {p}e up\n"
        "nsenter --net=/run/netns/{n} sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'\n",
        fmt::arg("p", p), fmt::arg("c", s.client_ns), fmt::arg("n", s.nat_ns), fmt::arg("o", outside_),
        fmt::arg("pre", prefix_), fmt::arg("cip", s.client_ip), fmt::arg("nip", s.nat_inside_ip),
        fmt::arg("pub", s.public_ip));
  }
  if (auto st = sh(script); !st) return support::fail(std::move(st).error().context("making a side"));
  if (kind != NatKind::None) QIV_TRY_VOID(add_nat_rules(s));
  return s;
}

support::Status Lab::add_nat_rules(const Side& s) const {
  const std::string oif = s.nat_out_iface;
  const std::string iif = fmt::format("{}{}i", prefix_, s.index);
  std::string rules;
  // One-to-one forms for the cone kinds: the pinned inside port is the
  // outside port, whoever the client sends to, and the way back is open.
  const std::string cone = fmt::format(
      "table ip nat {{\n"
      "  chain post {{ type nat hook postrouting priority 100; oifname \"{oif}\" ip saddr {cip} udp sport {port} "
      "snat to {pub}:{port}; oifname \"{oif}\" masquerade; }}\n"
      "  chain pre {{ type nat hook prerouting priority -100; iifname \"{oif}\" udp dport {port} dnat to "
      "{cip}:{port}; }}\n"
      "}}\n",
      fmt::arg("oif", oif), fmt::arg("cip", s.client_ip), fmt::arg("port", kPinnedPort), fmt::arg("pub", s.public_ip));
  switch (s.kind) {
    case NatKind::None: return {};
    // Masquerade keeps the client's source port while it is free, so different destinations see
    // the same outside port, and connection tracking matches answers by exact address and port.
    case NatKind::PortRestricted:
      rules = fmt::format(
          "table ip nat {{ chain post {{ type nat hook postrouting priority 100; oifname \"{}\" masquerade; }}; }}\n",
          oif);
      break;
    // `fully-random` picks a port for each new flow, so the port the relay sees does not tell a
    // peer which one to probe.
    case NatKind::Symmetric:
      rules = fmt::format(
          "table ip nat {{ chain post {{ type nat hook postrouting priority 100; oifname \"{}\" masquerade "
          "fully-random; }}; }}\n",
          oif);
      break;
    case NatKind::FullCone: rules = cone; break;
    case NatKind::AddressRestricted:
      // Each outgoing packet enters its destination address in `peers` or renews its 120 s there,
      // which `add` in place of `update` would not do. Incoming packets pass by source address
      // whatever their port; the drop must stay last.
      rules = cone + fmt::format(
                         "table ip filt {{\n"
                         "  set peers {{ type ipv4_addr; flags dynamic,timeout; timeout 120s; }}\n"
                         "  chain forward_peers {{ type filter hook forward priority 0; policy accept;\n"
                         "    iifname \"{iif}\" update @peers {{ ip daddr }} accept\n"
                         "    iifname \"{oif}\" ip saddr @peers accept\n"
                         "    iifname \"{oif}\" drop\n"
                         "  }}\n"
                         "}}\n",
                         fmt::arg("iif", iif), fmt::arg("oif", oif));
      break;
  }
  // A router's firewall: what arrives unasked for the NAT itself is
  // dropped before conntrack keeps it. Without this, a peer's probe that
  // arrives before our own packet towards it leaves an entry that holds our
  // mapped port, and masquerade then sends our packets to that peer from
  // another port, which its NAT does not let in: no two masquerading NATs
  // could ever meet unless their first packets crossed in flight.
  rules += fmt::format(
      "table ip guard {{ chain in {{ type filter hook input priority 0; iifname \"{}\" ct state new drop; }}; }}\n",
      oif);
  return sh(fmt::format("{} nft -f - <<'EOF'\n{}EOF\n", in_ns(s.nat_ns), rules));
}

support::Status Lab::add_address(const Side& side, const std::string& ip) const {
  if (side.kind != NatKind::None) return support::fail("only a side without NAT takes more addresses");
  return sh(fmt::format("{} ip addr add {}/16 dev {}{}c", in_ns(side.client_ns), ip, prefix_, side.index));
}

support::Status Lab::cut(const Side& side, const std::string& peer_ip) const {
  // Without a NAT the side's own namespace drops; behind one the NAT does,
  // in front of its address-restricted filter.
  const bool own = side.kind == NatKind::None;
  const std::string ns = own ? side.client_ns : side.nat_ns;
  // The forward hook sees outgoing packets before source translation and incoming ones after it is
  // undone, so the peer's own address matches in both directions. Priority -10 runs before the
  // filter at 0; otherwise a dropped probe would still enter `peers` and open the way back.
  const std::string rule =
      fmt::format("ip daddr {0} meta l4proto udp counter drop; ip saddr {0} meta l4proto udp counter drop;", peer_ip);
  std::string chains;
  if (own) {
    chains = fmt::format(
        "  chain in {{ type filter hook input priority -10; {0} }}\n"
        "  chain out {{ type filter hook output priority -10; {0} }}\n",
        rule);
  } else {
    chains = fmt::format("  chain through {{ type filter hook forward priority -10; {} }}\n", rule);
  }
  // Loading a table that exists adds rules to it, so cuts towards several peers pile up until
  // `restore` deletes the table.
  return sh(fmt::format("{} nft -f - <<'EOF'\ntable ip cut {{\n{}}}\nEOF\n", in_ns(ns), chains));
}

// Sums the counters in nft's listing, one for each direction rule in each chain: 5 and 7 packets
// give 12. They vanish with the table, so read them before `restore`.
support::Result<std::uint64_t> Lab::cut_drops(const Side& side) const {
  const std::string ns = side.kind == NatKind::None ? side.client_ns : side.nat_ns;
  std::FILE* p = ::popen(fmt::format("{} nft list table ip cut 2>/dev/null", in_ns(ns)).c_str(), "r");
  if (!p) return support::fail(support::Error::from_errno(errno).context("nft list"));
  std::string text;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
  if (::pclose(p) != 0) return support::fail("the side has no cut");
  static const std::regex kPackets("counter packets ([0-9]+)");
  std::uint64_t sum = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kPackets), end; it != end; ++it)
    sum += std::stoull((*it)[1].str());
  return sum;
}

support::Status Lab::restore(const Side& side) const {
  const std::string ns = side.kind == NatKind::None ? side.client_ns : side.nat_ns;
  return sh(fmt::format("{} nft delete table ip cut", in_ns(ns)));
}

}  // namespace varrow::endpoint::nat
