// bench-relay: the relay path beside the direct path and plain TCP, in a
// NAT lab of network namespaces (needs root, iproute2, nftables, iperf3).
//
//   bench-relay          256 MiB per transfer and a reduced matrix
//   bench-relay full     1 GiB per transfer and every pairing that can go direct
//
// One side sits on the outside network, the other behind a port-restricted
// NAT. Through those same two namespaces it moves the transfer between two
// endpoints over the relay (UDP between the sides cut, so holepunching
// cannot win), then between two fresh endpoints over the direct path they
// move to, every byte checked on arrival, and a plain TCP stream with
// iperf3. Then the matrix: the median time from a dial (its first packet
// goes through the relay) to a direct path. One "figure: value unit" line
// per figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/log.h"
#include "varrow/endpoint/nat/matrix.h"
#include "varrow/endpoint/nat/pair.h"

namespace {

using namespace varrow::endpoint::nat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int fail(const std::string& why) {
  std::cerr << "bench-relay: " << why << "\n";
  return 1;
}

// Moves `n` bytes from the dialer to the accepting side; MiB/s, or the
// error.
support::Result<double> transfer(ConnectedPair& pair, std::uint64_t n, std::uint8_t seed) {
  const auto start = Clock::now();
  auto t = start_transfer(pair, n, seed);
  // A transfer that stops moving ends the run with what arrived, rather
  // than leaving it waiting for ever.
  for (std::uint64_t seen = 0;;) {
    if (t->read.wait_for(30s) == std::future_status::ready) break;
    const std::uint64_t now = t->received;
    if (now == seen) {
      t->stop = true;
      return support::fail(fmt::format("the transfer stalled: {} of {} bytes arrived, none in 30 s", now, n));
    }
    seen = now;
  }
  auto read = t->read.get();
  const auto took = Clock::now() - start;
  auto written = t->written.get();
  if (!written) return support::fail(std::move(written).error().context("writing"));
  if (!read) return support::fail(std::move(read).error().context("reading"));
  if (*read != n) return support::fail(fmt::format("{} of {} bytes arrived", *read, n));
  return static_cast<double>(n) / (1 << 20) / seconds(took);
}

// CPU seconds (user and system, all threads) a process has used so far;
// 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return 0;
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime and stime fields 14 and 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The test relay process this program started; -1 when none is found.
pid_t relay_pid() {
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (line.substr(open + 1, close - open - 1) == "test-relay" && ppid == self) return std::stoi(e.path().filename());
  }
  return -1;
}

// CPU seconds of this process (both endpoints) and of the test relay per
// 100 MiB moved, from two readings around a transfer.
struct CpuReading {
  double endpoints = 0, relay = 0;
  static CpuReading now(pid_t relay) { return {cpu_seconds(::getpid()), relay > 0 ? cpu_seconds(relay) : 0}; }
};
std::string cpu_per_100mib(const CpuReading& before, const CpuReading& after, std::uint64_t n) {
  const double per = 100.0 * (1 << 20) / static_cast<double>(n);
  return fmt::format("endpoints {:.2f} s, relay {:.2f} s", (after.endpoints - before.endpoints) * per,
                     (after.relay - before.relay) * per);
}

template <class Pred>
bool wait_until(Pred pred, Clock::duration limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// iperf3 from the dialing side to a server on the accepting side; MiB/s.
support::Result<double> plain_tcp(const Lab& lab, const Side& server, const Side& client, std::uint64_t n) {
  const std::string out = fmt::format("/tmp/qiv-bench-relay-{}.json", ::getpid());
  auto st = lab.sh(fmt::format(
      // Each side has a time limit: an iperf3 that stalls (seen on a loaded
      // machine) must not hold the run for ever.
      "{s} timeout 60 iperf3 -s -1 -B {sip} -p 5201 >/dev/null 2>&1 & srv=$!\n"
      // The server listens a moment after it started (on a loaded machine,
      // later than a first client once came): the client starts when the
      // port is seen listening, within 20 s, and not before.
      "up=0; for i in $(seq 400); do\n"
      "  if {s} ss -Hltn 'sport = :5201' | grep -q .; then up=1; break; fi\n"
      "  kill -0 $srv 2>/dev/null || break; sleep 0.05\n"
      "done\n"
      "rc=3; if [ $up = 1 ]; then\n"
      "  if {c} timeout 60 iperf3 -c {sip} -p 5201 -n {n} -J > {out} 2>/dev/null; then rc=0; else rc=$?; fi\n"
      "fi\n"
      // The client's report is what counts: a one-off server that stays
      // after its test (seen under load) is ended rather than waited for.
      "kill $srv 2>/dev/null || true; wait $srv 2>/dev/null || true; exit $rc",
      fmt::arg("s", in_ns(server.client_ns)), fmt::arg("c", in_ns(client.client_ns)), fmt::arg("sip", server.client_ip),
      fmt::arg("n", n), fmt::arg("out", out)));
  if (!st) {
    std::remove(out.c_str());
    return support::fail(std::move(st).error().context("iperf3 (an exit status of 3: its server was not listening within 20 s)"));
  }
  std::FILE* f = std::fopen(out.c_str(), "rb");
  if (!f) return support::fail("no iperf3 output");
  std::string text;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, got);
  std::fclose(f);
  std::remove(out.c_str());
  try {
    auto j = nlohmann::json::parse(text);
    // A test that failed (a server gone busy, a cut connection) still
    // exits 0 and says why in its report.
    if (auto why = j.find("error"); why != j.end() && why->is_string())
      return support::fail("iperf3: " + why->get<std::string>());
    const double bits = j.at("end").at("sum_received").at("bits_per_second").get<double>();
    return bits / 8 / (1 << 20);
  } catch (const std::exception& e) {
    return support::fail(std::string("iperf3 output: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = argc > 1 && std::strcmp(argv[1], "full") == 0;
  if (argc > 1 && !full) {
    std::cerr << "usage: bench-relay [full]\n";
    return 2;
  }
  support::log::install_from_env();
  const std::uint64_t n = full ? (1ull << 30) : (256ull << 20);
  const std::string size = full ? "1GiB" : "256MiB";

  auto lab = Lab::create();
  if (!lab) return fail(lab.error().to_string());
  auto relay = LabRelay::start(**lab);
  if (!relay) return fail(relay.error().to_string());
  auto a = (*lab)->add_side(NatKind::None);
  auto b = (*lab)->add_side(NatKind::PortRestricted);
  if (!a || !b) return fail("cannot make the two sides");

  double relayed = 0, direct = 0;
  const pid_t relay_process = relay_pid();
  std::string relayed_cpu, direct_cpu;
  {
    // With UDP between the sides cut, only the relay joins them.
    if (auto st = (*lab)->cut(*b, a->public_ip); !st) return fail(st.error().to_string());
    auto pair = connect_pair(*a, *b, **relay);
    if (!pair) return fail(pair.error().to_string());
    const auto before = CpuReading::now(relay_process);
    auto r = transfer(**pair, n, 3);
    relayed_cpu = cpu_per_100mib(before, CpuReading::now(relay_process), n);
    if (!r) return fail(r.error().context("over the relay").to_string());
    if (is_direct((*pair)->selected_at_dialing())) return fail("the relayed transfer went direct");
    relayed = *r;
    pair->reset();
    if (auto st = (*lab)->restore(*b); !st) return fail(st.error().to_string());
  }
  {
    auto pair = connect_pair(*a, *b, **relay);
    if (!pair) return fail(pair.error().to_string());
    if (!wait_until([&] { return is_direct((*pair)->selected_at_dialing()); }, 30s))
      return fail("the pair did not go direct");
    const auto before = CpuReading::now(relay_process);
    auto r = transfer(**pair, n, 7);
    direct_cpu = cpu_per_100mib(before, CpuReading::now(relay_process), n);
    if (!r) return fail(r.error().context("direct").to_string());
    direct = *r;
  }
  auto tcp = plain_tcp(**lab, *a, *b, n);
  if (!tcp) return fail(tcp.error().to_string());

  std::cout << fmt::format("relayed_{}: {:.1f} MiB/s\n", size, relayed);
  std::cout << fmt::format("direct_{}: {:.1f} MiB/s\n", size, direct);
  std::cout << fmt::format("tcp_iperf3_{}: {:.1f} MiB/s\n", size, *tcp);
  std::cout << fmt::format("relayed_vs_direct: {:.2f} x\n", relayed / direct);
  std::cout << fmt::format("relayed_cpu_per_100MiB: {}\n", relayed_cpu);
  std::cout << fmt::format("direct_cpu_per_100MiB: {}\n", direct_cpu) << std::flush;

  std::vector<std::pair<NatKind, NatKind>> pairings;
  if (full) {
    for (auto p : all_pairings())
      if (direct_possible(p.first, p.second)) pairings.push_back(p);
  } else {
    pairings = {{NatKind::None, NatKind::FullCone},
                {NatKind::AddressRestricted, NatKind::PortRestricted},
                {NatKind::PortRestricted, NatKind::PortRestricted},
                {NatKind::Symmetric, NatKind::AddressRestricted}};
  }
  auto outcomes = run_matrix(**lab, **relay, pairings);
  std::vector<double> times;
  for (const auto& o : outcomes)
    if (o.to_direct) times.push_back(seconds(*o.to_direct) * 1000);
  if (times.size() != outcomes.size()) {
    std::cerr << format_table(outcomes);
    return fail("not every pairing went direct");
  }
  std::sort(times.begin(), times.end());
  const double median =
      times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::cout << fmt::format("median_time_to_direct_{}_pairings: {:.0f} ms\n", times.size(), median);
  return 0;
}
