/*
 * Runs a small group of nodes under random kills and judges from samples whether their resource
 * use grows. A killer thread sends SIGKILL and marks a node down; the owner's thread restarts it,
 * samples the live ones and files each finished life. `kill_lock_` keeps a kill, a restart and a
 * sample from overlapping. start() has to succeed before the kills begin, and growth is computed
 * on the later part of a life, so early warming up weighs less.
 */
#include "soak/fleet.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

namespace qiv_soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qiv_p2p::serve::testing::Ran;

Use use_of(pid_t pid) {
  Use use;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // strtol skips the blanks after the 6-character label and stops at the unit. A process that is
    // gone leaves the figures at 0.
    if (line.starts_with("VmRSS:")) use.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("RssAnon:")) use.anon_kib = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  // The error_code forms end the count quietly when the process goes away midway, where the others
  // would throw.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++use.fds;
  return use;
}

Fleet::Fleet(const qiv_p2p::serve::testing::Env& env) {
  const char* names[kNodes] = {"desk", "laptop", "carol"};
  for (std::size_t who = 0; who < kNodes; ++who) {
    auto with = env;
    with.emplace_back("QIV_P2P_HOST_PORT", std::to_string(page_port(who)));
    nodes_[who] = std::make_unique<Node>(names[who], with);
  }
}

// The killer thread uses the members, so it is joined before they are destroyed.
Fleet::~Fleet() { stop_kills(); }

std::string Fleet::start() {
  for (std::size_t who = 0; who < kNodes; ++who) {
    if (auto started = nodes_[who]->start(); !started) return started.message();
    up_[who] = true;
    pids_[who] = nodes_[who]->pid();
    started_[who] = Clock::now();
  }
  qiv_p2p::serve::testing::Paired paired;
  if (auto done = qiv_p2p::serve::testing::pair(node(kDesk), node(kLaptop), paired); !done)
    return "pairing desk and laptop: " + std::string(done.message());
  if (paired.join.status != 0) return "the laptop's join failed: " + paired.join.err + paired.join.out;
  Ran invite = node(kDesk).run_json({"person-invite", "carol"});
  const std::string line = text(invite.event("done"), "line");
  if (invite.status != 0 || line.empty()) return "desk's person-invite failed: " + invite.out + invite.err;
  Ran joined = node(kCarol).run_json({"person-join", line});
  if (joined.status != 0) return "carol's person-join failed: " + joined.out + joined.err;
  return "";
}

void Fleet::start_kills(std::uint64_t seed, bool quick, std::size_t spared) {
  // Set before the thread starts, or its loop could see false and return at once.
  killing_ = true;
  killer_ = std::thread([this, seed, quick, spared] { kill_loop(seed, quick, spared); });
}

void Fleet::stop_kills() {
  killing_ = false;
  // joinable() makes a second call harmless, such as the destructor's after an explicit stop.
  if (killer_.joinable()) killer_.join();
}

void Fleet::kill_loop(std::uint64_t seed, bool quick, std::size_t spared) {
  std::mt19937_64 random(seed);
  while (killing_) {
    // A draw of 20 waits 20 s, or 2 s when `quick`. The wait is slept in 50 ms steps so that
    // stop_kills() need not sit it out.
    const int secs = std::uniform_int_distribution<int>(20, 60)(random);
    const auto at = Clock::now() + (quick ? std::chrono::milliseconds(secs * 100) : std::chrono::milliseconds(secs * 1000));
    while (killing_ && Clock::now() < at) std::this_thread::sleep_for(50ms);
    if (!killing_) return;
    std::lock_guard hold(kill_lock_);
    const std::size_t who = std::uniform_int_distribution<std::size_t>(0, kNodes - 1)(random);
    // A draw that hits a spared or down node kills nothing and leads to a new wait. A `spared` of
    // kNodes or more spares none.
    if (!up_[who] || who == spared) continue;
    // Reaped by the main thread's restart, which owns the node.
    ::kill(pids_[who].load(), SIGKILL);
    up_[who] = false;
    ++kills_;
  }
}

std::string Fleet::restart_killed() {
  for (std::size_t who = 0; who < kNodes; ++who) {
    // Held through the whole restart, so the killer cannot hit a node whose pid is about to
    // change.
    std::lock_guard hold(kill_lock_);
    if (up_[who]) continue;
    nodes_[who]->kill9();
    if (auto started = nodes_[who]->restart(60s); !started)
      return nodes_[who]->name() + " did not start again: " + std::string(started.message());
    pids_[who] = nodes_[who]->pid();
    started_[who] = Clock::now();
    // Files the ended life before the slot is reset for the new process. `up_` is set last, so a
    // node that failed to start is tried again by the next call.
    if (lives_[who].compared() > longest_[who].compared()) longest_[who] = std::move(lives_[who]);
    lives_[who] = Life{};
    up_[who] = true;
  }
  return "";
}

void Fleet::sample(std::chrono::seconds warm, bool working) {
  for (std::size_t who = 0; who < kNodes; ++who) {
    std::lock_guard hold(kill_lock_);
    const auto age = Clock::now() - started_[who];
    if (!up_[who] || age < warm) continue;
    Use now = use_of(pids_[who]);
    // A process killed but not yet reaped, or gone, has no resident memory to report; such a look
    // would distort the fit.
    if (now.rss_kib == 0) continue;
    // Until the life counts as warmed, looks are taken only while `working`; after that, idle ones
    // are taken too.
    if (!lives_[who].warmed() && !working) continue;
    lives_[who].looks.emplace_back(age, now);
    lives_[who].last = now;
  }
}

namespace {

// The looks of the compared part: from the later of the first look and
// half the age at the last.
std::span<const std::pair<Clock::duration, Use>> compared_looks(const Fleet::Life& life) {
  if (life.looks.empty()) return {};
  // With looks from 10 to 100 minutes the part starts at 50; with looks from 60 to 100 it starts
  // at 60. The search below relies on looks being appended in order of age. The span points into
  // `life`, which must outlive it.
  const auto from = std::max(life.looks.front().first, life.looks.back().first / 2);
  auto first = std::lower_bound(life.looks.begin(), life.looks.end(), from,
                                [](const auto& look, Clock::duration age) { return look.first < age; });
  return {first, life.looks.end()};
}

}  // namespace

Clock::duration Fleet::Life::compared() const {
  auto part = compared_looks(*this);
  return part.empty() ? Clock::duration{} : part.back().first - part.front().first;
}

Fleet::Growth Fleet::growth(const Life& life, long Use::*figure) {
  auto part = compared_looks(life);
  // One look has no slope: its own value is returned with 0 percent.
  if (part.size() < 2) return {part.empty() ? 0.0 : static_cast<double>(part.back().second.*figure), 0};
  // Least squares over seconds since the part's start.
  const double n = static_cast<double>(part.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [age, use] : part) {
    const double x = std::chrono::duration<double>(age - part.front().first).count();
    const double y = static_cast<double>(use.*figure);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  // For 100, 110 and 120 at 0, 10 and 20 s: spread 600, slope 1, `from` 100, `to` 120, so 20
  // percent. The spread is 0 when all looks share one age, and the slope is then taken as 0.
  const double spread = n * sxx - sx * sx;
  const double slope = spread > 0 ? (n * sxy - sx * sy) / spread : 0;
  const double from = (sy - slope * sx) / n;
  const double to = from + slope * std::chrono::duration<double>(life.compared()).count();
  return {from, from <= 0 ? 0 : 100 * (to - from) / from};
}

Fleet::Verdict Fleet::judge(Clock::duration compared, double percent, double limit) {
  // Checked first, so a short life is never judged by its percentage. A percentage equal to the
  // limit counts as grown.
  if (compared < kShortestCompared) return Verdict::NotCompared;
  return percent >= limit ? Verdict::Grew : Verdict::Level;
}

// Returns a copy, the filed life winning a tie. It takes no lock, so call it from the thread that
// samples and restarts.
Fleet::Life Fleet::longest_life(std::size_t who) const {
  const Life& present = lives_[who];
  return present.compared() > longest_[who].compared() ? present : longest_[who];
}

std::vector<std::string> Fleet::stalls() const {
  std::vector<std::string> out;
  for (const auto& node : nodes_) {
    // The text spans all runs of the node, so lines from before a kill count too, and a second
    // call reports the same lines again.
    std::istringstream lines(node->stderr_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" stuck for ") != std::string::npos ||
          line.find("no answer from the service") != std::string::npos)
        out.push_back(node->name() + ": " + line);
    }
  }
  return out;
}

}  // namespace qiv_soak
