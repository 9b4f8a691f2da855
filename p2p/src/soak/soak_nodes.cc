// soak-nodes [--secs N] [--cpu-hog] [--seed S] [--spare NAME]: three real nodes of two
// owners (see fleet.h) in a network namespace of the program's own, for N
// seconds (default 60) of mixed work at random (see work.h), while one of
// them is ended with SIGKILL every 20-60 s (every 2-6 s in a run shorter
// than a minute) and started again. Then, once the kills stop and every
// node runs: everything reported done must be present where it was meant
// to be, no node may have logged a stall of its runtime, and each node's
// anonymous resident memory and open descriptors, over the second half of
// its life that ran longest (and not before a quarter of the run, 20-120 s,
// into it), must have grown by less than 20% (see Fleet::growth). The `id`
// command is timed on every node all along; --cpu-hog runs twice the
// machine's cores of spinning threads beside the nodes. One `figure: value
// unit` line per figure; the exit status is 1 on any loss, stall or growth.
#include <sys/resource.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "soak/fleet.h"
#include "soak/load.h"
#include "soak/work.h"

namespace {

using namespace std::chrono_literals;
using qiv_soak::Clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Each process of the soak (this one, its nodes, their clients) may map
// this much; a node that runs away ends on it instead of taking the machine.
constexpr rlim_t kAddressSpace = rlim_t{8} << 30;
// A node resident past this is ended by the soak, which then fails.
constexpr long kResidentCapKib = 2L << 20;

struct Options {
  int secs = 60;
  bool cpu_hog = false;
  std::size_t spare = qiv_soak::kNodes;  // none
  std::uint64_t seed = std::random_device{}();
};

template <class T>
bool parse(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--cpu-hog") {
      o.cpu_hog = true;
    } else if (arg == "--secs" && i + 1 < argc) {
      if (!parse(argv[++i], o.secs) || o.secs < 1) return false;
    } else if (arg == "--seed" && i + 1 < argc) {
      if (!parse(argv[++i], o.seed)) return false;
    } else if (arg == "--spare" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      const std::string_view names[] = {"desk", "laptop", "carol"};
      o.spare = std::find(std::begin(names), std::end(names), name) - std::begin(names);
      if (o.spare >= qiv_soak::kNodes) return false;
    } else {
      return false;
    }
  }
  return true;
}

void figure(const char* name, double value, const char* unit) {
  std::printf("%s: %g %s\n", name, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: soak-nodes [--secs N] [--cpu-hog] [--seed S] [--spare desk|laptop|carol]\n");
    return 2;
  }
  if (!kSanitized) {
    rlimit cap{kAddressSpace, kAddressSpace};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::perror("soak-nodes: setrlimit");
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  pid_t hog = -1;
  if (o.cpu_hog) {
    hog = qiv_soak::start_cpu_hog(2 * cores);
    if (hog < 0) {
      std::perror("soak-nodes: the CPU hog");
      return 1;
    }
  }
  if (auto why = qiv_p2p::serve::testing::enter_own_network(); !why.empty()) {
    std::fprintf(stderr, "soak-nodes: can't make a network namespace of its own (%s)\n", why.c_str());
    return 1;
  }
  std::printf("soak-nodes --secs %d%s --seed %llu%s%s\n", o.secs, o.cpu_hog ? " --cpu-hog" : "",
              static_cast<unsigned long long>(o.seed), o.spare < qiv_soak::kNodes ? " --spare " : "",
              o.spare < qiv_soak::kNodes ? std::array{"desk", "laptop", "carol"}[o.spare] : "");
  std::fflush(stdout);

  qiv_soak::Fleet fleet(qiv_p2p::serve::testing::Env{});
  if (auto failed = fleet.start(); !failed.empty()) {
    std::fprintf(stderr, "soak-nodes: %s\n", failed.c_str());
    return 1;
  }
  qiv_soak::Work work(fleet, o.seed);
  if (auto failed = work.prepare(); !failed.empty()) {
    std::fprintf(stderr, "soak-nodes: %s\n", failed.c_str());
    return 1;
  }
  qiv_soak::IdSampler ids(fleet);
  // Memory is compared only from once a life has run this long: its first
  // seconds fill caches and buffers that are no growth. A run too short
  // for it compares none.
  const auto warm = std::chrono::seconds(std::clamp(o.secs / 4, 20, 120));
  fleet.start_kills(o.seed ^ 0x9e3779b97f4a7c15ull, o.secs < 60, o.spare);
  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(o.secs);
  std::string broke;
  while (Clock::now() < end && broke.empty()) {
    work.step();
    broke = fleet.restart_killed();
    fleet.sample(warm);
    for (std::size_t who = 0; who < qiv_soak::kNodes && broke.empty(); ++who) {
      if (fleet.life(who).last.rss_kib > kResidentCapKib) {
        fleet.node(who).kill9();
        broke = fleet.node(who).name() + " grew past its resident cap";
      }
    }
  }
  const double ran_secs = std::chrono::duration<double>(Clock::now() - began).count();
  fleet.stop_kills();
  ids.stop();
  if (broke.empty()) broke = fleet.restart_killed();
  if (!broke.empty()) {
    std::fprintf(stderr, "soak-nodes: %s\n", broke.c_str());
    return 1;
  }

  // What is still on its way after a restart gets there now.
  std::vector<std::string> missing;
  const auto settle_by = Clock::now() + 120s;
  for (;;) {
    missing = work.missing();
    if (missing.empty() || Clock::now() >= settle_by) break;
    std::this_thread::sleep_for(2s);
  }
  fleet.sample(warm, false);
  const auto stalls = fleet.stalls();
  for (const auto& line : missing) std::printf("LOST %s\n", line.c_str());
  for (const auto& line : stalls) std::printf("STALL %s\n", line.c_str());

  figure("run time", ran_secs, "s");
  std::size_t done = 0, failed = 0;
  for (const auto& [kind, tally] : work.tallies()) {
    figure((kind + " done").c_str(), static_cast<double>(tally.done), "operations");
    figure((kind + " failed").c_str(), static_cast<double>(tally.failed), "operations");
    done += tally.done;
    failed += tally.failed;
  }
  figure("operations done", static_cast<double>(done), "operations");
  figure("operations failed", static_cast<double>(failed), "operations");
  figure("file bytes moved", static_cast<double>(work.bytes_moved()) / 1048576.0, "MiB");
  figure("kills", static_cast<double>(fleet.kills()), "kills");
  figure("things checked", static_cast<double>(work.checked()), "items");
  figure("things lost", static_cast<double>(missing.size()), "items");
  figure("stall lines", static_cast<double>(stalls.size()), "lines");
  figure("id samples", static_cast<double>(ids.millis().size()), "runs");
  figure("id unanswered", static_cast<double>(ids.failures()), "runs");
  figure("id p50", qiv_soak::percentile(ids.millis(), 50), "ms");
  figure("id p99", qiv_soak::percentile(ids.millis(), 99), "ms");
  figure("id max", qiv_soak::percentile(ids.millis(), 100), "ms");
  figure("cpu hog threads", o.cpu_hog ? 2.0 * cores : 0.0, "threads");
  bool grew = false;
  std::size_t compared = 0;
  for (std::size_t who = 0; who < qiv_soak::kNodes; ++who) {
    const auto life = fleet.longest_life(who);
    const std::string name = fleet.node(who).name();
    if (!life.warmed()) {
      std::printf("%s: no life of it was long enough to compare\n", name.c_str());
      continue;
    }
    const double over = std::chrono::duration<double>(life.compared()).count();
    figure((name + " compared over").c_str(), over, "s");
    const auto anon = qiv_soak::Fleet::growth(life, &qiv_soak::Use::anon_kib);
    const auto fds = qiv_soak::Fleet::growth(life, &qiv_soak::Use::fds);
    figure((name + " resident after warm-up").c_str(), qiv_soak::Fleet::growth(life, &qiv_soak::Use::rss_kib).from / 1024.0, "MiB");
    figure((name + " resident at the end").c_str(), life.last.rss_kib / 1024.0, "MiB");
    figure((name + " anonymous resident after warm-up").c_str(), anon.from / 1024.0, "MiB");
    figure((name + " anonymous resident growth").c_str(), anon.percent, "%");
    figure((name + " descriptors after warm-up").c_str(), fds.from, "fds");
    figure((name + " descriptors growth").c_str(), fds.percent, "%");
    const double limit = who == o.spare ? 10 : 20;
    using Verdict = qiv_soak::Fleet::Verdict;
    const Verdict memory = qiv_soak::Fleet::judge(life.compared(), anon.percent, limit);
    const Verdict descriptors = qiv_soak::Fleet::judge(life.compared(), fds.percent, limit);
    if (memory == Verdict::NotCompared) {
      std::printf("%s: not compared (a life of %.0f s is too short to tell growth)\n", name.c_str(), over);
      continue;
    }
    ++compared;
    grew = grew || memory == Verdict::Grew || descriptors == Verdict::Grew;
  }
  figure("nodes compared for growth", static_cast<double>(compared), "nodes");
  if (hog > 0) ::kill(hog, SIGKILL);
  const bool ok = missing.empty() && stalls.empty() && !grew && ids.failures() == 0;
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
