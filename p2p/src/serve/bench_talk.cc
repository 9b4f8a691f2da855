// bench-talk: what a line costs in a long talk. Two real nodes, paired, in
// a network namespace of the bench's own, hold one talk of theirs made
// through the talk library at 1,000, 10,000 and 50,000 lines (60-byte
// lines, half of each device, written into both data folders while the
// nodes are stopped, then both started again); then lines are said on the
// first with `qiv-p2p say`, one after another. Per size: how long `say`
// takes to return, how long until the line is in the other member's talk
// file, each node's CPU time per line said, its peak resident size and its
// resident size once the work settled; and the CPU per line at 50,000 over
// that at 1,000.
//
// --transfer N: then a talk of N lines on the first node only, brought to
// the other by the nodes' own exchanges (it lacks the whole talk).
//
//   bench-talk [--says N] [--transfer N]   (defaults 20, none)
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/store.h"
#include "base/testing/env_guard.h"
#include "serve/testing/nodes.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qiv_p2p::serve::testing::Node;
using qiv_p2p_talk::Talk;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// User and system CPU seconds of a process so far.
double cpu_secs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in MB (VmRSS, VmHWM).
double status_mb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024.0;
  return 0;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The device key kept in a node's data folder.
qiv_identity::Secret key_in(const Node& node) {
  qiv_p2p_base::testing::EnvGuard home;
  home.set("QIV_P2P_HOME", node.home().string());
  return *qiv_p2p_base::store::key();
}

// `lines` said lines, alternately of `a` and `b`, 60 bytes of text each;
// with `only_a` all of a's.
void grow(Talk& talk, const qiv_identity::Secret& a, const qiv_identity::Secret& b, std::size_t lines,
          bool only_a) {
  std::uint64_t at = qiv_p2p_base::store::now_ms() - 3'600'000;
  for (std::size_t i = 0; i < lines; ++i) {
    const auto& who = only_a || i % 2 == 0 ? a : b;
    std::string text = fmt::format("line {:08} of the long talk, sixty bytes of words to say", i);
    text.resize(60, '.');
    json body = json::object();
    body["cmd"] = fmt::format("bench-{}", i);
    body["text"] = std::move(text);
    auto line = talk.make(who, "say", std::move(body), at + i);
    talk.feeds[line.author].push_back(std::move(line));
  }
}

void save_in(const Node& node, const Talk& talk) {
  qiv_p2p_base::testing::EnvGuard home;
  home.set("QIV_P2P_HOME", node.home().string());
  if (auto saved = talk.save(); !saved) {
    std::fprintf(stderr, "bench-talk: saving the talk: %s\n", saved.error().to_string().c_str());
    std::exit(1);
  }
}

bool file_holds(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::streamoff>(in.tellg());
  const std::streamoff from = size > 8192 ? size - 8192 : 0;
  in.seekg(from);
  std::string tail((std::istreambuf_iterator<char>(in)), {});
  return tail.find(text) != std::string::npos;
}

bool start_both(Node& a, Node& b) {
  if (!a.restart() || !b.restart()) {
    std::fprintf(stderr, "bench-talk: a node did not start\n%s%s", a.stderr_text().c_str(),
                 b.stderr_text().c_str());
    return false;
  }
  return true;
}

struct Sizes {
  double cpu_per_line_a = 0, cpu_per_line_b = 0;
  double at_other_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t says = 20, transfer = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--says") says = std::strtoul(argv[i + 1], nullptr, 10);
    else if (arg == "--transfer") transfer = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (std::string why = qiv_p2p::serve::testing::enter_own_network(); !why.empty()) {
    std::fprintf(stderr, "bench-talk: can't make a network namespace of its own (%s)\n", why.c_str());
    return 1;
  }
  Node a("desk"), b("laptop");
  qiv_p2p::serve::testing::Paired paired;
  if (!qiv_p2p::serve::testing::start_paired(a, b, paired)) {
    std::fprintf(stderr, "bench-talk: pairing failed\n");
    return 1;
  }
  const qiv_identity::Secret ka = key_in(a), kb = key_in(b);
  auto made = a.run_json({"talk-new", "Long", "laptop"});
  const std::string id = made.event("done").value("talk", "");
  if (id.empty()) {
    std::fprintf(stderr, "bench-talk: talk-new failed\n%s\n", made.out.c_str());
    return 1;
  }
  std::printf("bench-talk: two nodes, %zu lines said at each size, load %.1f\n", says, load_average());
  std::vector<std::pair<std::size_t, Sizes>> results;
  for (std::size_t size : {std::size_t{1000}, std::size_t{10000}, std::size_t{50000}}) {
    a.sigterm();
    b.sigterm();
    Talk talk;
    {
      qiv_p2p_base::testing::EnvGuard home;
  home.set("QIV_P2P_HOME", a.home().string());
      talk = *Talk::load(id);
    }
    Talk start = *Talk::from_start(*talk.start_line());
    grow(start, ka, kb, size, false);
    save_in(a, start);
    save_in(b, start);
    if (!start_both(a, b)) return 1;
    // The first line opens the talk in each node; the figures are of the
    // lines after it.
    a.run_json({"say", id, "warming up"});
    std::this_thread::sleep_for(2s);
    const double cpu_a = cpu_secs(a.pid()), cpu_b = cpu_secs(b.pid());
    double say_total = 0, say_max = 0, other_total = 0, other_max = 0;
    const fs::path theirs = b.home() / "talks" / (id + ".lines");
    for (std::size_t i = 0; i < says; ++i) {
      const std::string text = "said " + std::to_string(size) + " " + std::to_string(i);
      const auto began = Clock::now();
      auto said = a.run_json({"say", id, text});
      const double say_ms = ms_since(began);
      if (said.status != 0) {
        std::fprintf(stderr, "bench-talk: say failed\n%s\n", said.out.c_str());
        return 1;
      }
      while (!file_holds(theirs, "\"" + text + "\"") && ms_since(began) < 30'000)
        std::this_thread::sleep_for(1ms);
      const double other_ms = ms_since(began);
      say_total += say_ms;
      say_max = std::max(say_max, say_ms);
      other_total += other_ms;
      other_max = std::max(other_max, other_ms);
    }
    std::this_thread::sleep_for(1s);
    Sizes s;
    s.cpu_per_line_a = (cpu_secs(a.pid()) - cpu_a) / static_cast<double>(says);
    s.cpu_per_line_b = (cpu_secs(b.pid()) - cpu_b) / static_cast<double>(says);
    s.at_other_ms = other_total / static_cast<double>(says);
    std::this_thread::sleep_for(4s);
    std::printf("%zu lines, say returns: %.0f ms (max %.0f)\n", size, say_total / says, say_max);
    std::printf("%zu lines, line at the other member: %.0f ms (max %.0f)\n", size, s.at_other_ms, other_max);
    std::printf("%zu lines, CPU per line, desk: %.4f s\n", size, s.cpu_per_line_a);
    std::printf("%zu lines, CPU per line, laptop: %.4f s\n", size, s.cpu_per_line_b);
    std::printf("%zu lines, peak resident, desk: %.0f MB\n", size, status_mb(a.pid(), "VmHWM"));
    std::printf("%zu lines, peak resident, laptop: %.0f MB\n", size, status_mb(b.pid(), "VmHWM"));
    std::printf("%zu lines, settled resident, desk: %.0f MB\n", size, status_mb(a.pid(), "VmRSS"));
    std::printf("%zu lines, settled resident, laptop: %.0f MB\n", size, status_mb(b.pid(), "VmRSS"));
    std::printf("%zu lines, load: %.1f\n", size, load_average());
    std::fflush(stdout);
    results.emplace_back(size, s);
  }
  const Sizes& small = results.front().second;
  const Sizes& large = results.back().second;
  const double ratio = std::max(large.cpu_per_line_a / std::max(small.cpu_per_line_a, 1e-6),
                                large.cpu_per_line_b / std::max(small.cpu_per_line_b, 1e-6));
  std::printf("50000 to 1000, CPU per line: %.2f x\n", ratio);

  bool whole = true;
  if (transfer > 0) {
    a.sigterm();
    b.sigterm();
    Talk talk;
    {
      qiv_p2p_base::testing::EnvGuard home;
  home.set("QIV_P2P_HOME", a.home().string());
      talk = *Talk::load(id);
    }
    Talk fresh = *Talk::from_start(*talk.start_line());
    grow(fresh, ka, kb, transfer, true);
    fresh.id = fresh.start_line()->id();
    save_in(a, fresh);
    fs::remove(b.home() / "talks" / (id + ".lines"));
    const auto bytes = fs::file_size(a.home() / "talks" / (id + ".lines"));
    if (!start_both(a, b)) return 1;
    const auto began = Clock::now();
    a.run_json({"say", id, "the last line"});
    const fs::path theirs = b.home() / "talks" / (id + ".lines");
    whole = false;
    while (ms_since(began) < 600'000) {
      if (file_holds(theirs, "\"the last line\"")) {
        auto listed = b.run_json({"talks"});
        for (const auto& t : listed.event("done").value("talks", json::array()))
          if (t.value("talk", "") == id && t.value("lines", 0u) == transfer + 1) whole = true;
        if (whole) break;
      }
      std::this_thread::sleep_for(200ms);
    }
    std::printf("transfer of %zu lines (%.0f MiB): %s in %.1f s\n", transfer, bytes / 1048576.0,
                whole ? "whole" : "NOT WHOLE", ms_since(began) / 1000.0);
    std::printf("transfer, peak resident, desk: %.0f MB\n", status_mb(a.pid(), "VmHWM"));
    std::printf("transfer, peak resident, laptop: %.0f MB\n", status_mb(b.pid(), "VmHWM"));
  }
  return whole ? 0 : 1;
}
