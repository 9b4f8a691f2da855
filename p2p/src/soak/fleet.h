// The soak's three nodes: two devices of one owner (desk and laptop,
// paired) and a person's (carol, in desk's Circle), each a real
// `qiv-p2p serve` of the node tests' fixture. The killer thread ends one of
// them with SIGKILL now and then; the main thread notices and starts it
// again on the same data folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serve/testing/nodes.h"

namespace qiv_soak {

// Members of events that may be missing or of another type (a client that
// failed gives no event at all).
inline nlohmann::json member(const nlohmann::json& v, const std::string& key) {
  return v.is_object() && v.contains(key) ? v[key] : nlohmann::json();
}
inline std::string text(const nlohmann::json& v, const std::string& key) {
  auto m = member(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}
inline nlohmann::json list(const nlohmann::json& v, const std::string& key) {
  auto m = member(v, key);
  return m.is_array() ? m : nlohmann::json::array();
}

}  // namespace qiv_soak

namespace qiv_soak {

using qiv_p2p::serve::testing::Node;
using Clock = std::chrono::steady_clock;

enum Who : std::size_t { kDesk = 0, kLaptop = 1, kCarol = 2 };
inline constexpr std::size_t kNodes = 3;

// Resident memory and open descriptors of a process at one moment. The
// growth check reads the anonymous part (heap, stacks): the file-backed
// part is mostly the store's memory maps, which grow with the data kept and
// are the kernel's page cache, not the node's own.
struct Use {
  long rss_kib = 0;
  long anon_kib = 0;
  long fds = 0;
};
Use use_of(pid_t pid);

class Fleet {
 public:
  explicit Fleet(const qiv_p2p::serve::testing::Env& env);
  // The port of `who`'s page host (on 127.0.0.1 of the namespace).
  static std::uint16_t page_port(std::size_t who) { return static_cast<std::uint16_t>(47331 + who); }
  ~Fleet();

  // Starts the three nodes, pairs desk and laptop and brings carol into
  // desk's Circle; "" or what failed.
  std::string start();

  Node& node(std::size_t who) { return *nodes_[who]; }
  const Node& node(std::size_t who) const { return *nodes_[who]; }
  // Whether `who` runs now as far as the workers know (not killed and not
  // yet started again).
  bool up(std::size_t who) const { return up_[who].load(); }

  // Starts the killer: every 20-60 s (a tenth of that with `quick`) it ends
  // one node at random with SIGKILL, never `spared` (kNodes: none).
  void start_kills(std::uint64_t seed, bool quick, std::size_t spared = kNodes);
  void stop_kills();
  // Starts again every node the killer ended; "" or what failed.
  std::string restart_killed();
  std::size_t kills() const { return kills_.load(); }

  // The resident size and descriptors of each node's present life, from
  // once it has run `warm` after its start (while `working`: a first look
  // once the work is over would compare the idle node with itself) on.
  void sample(std::chrono::seconds warm, bool working = true);
  struct Life {
    // Each look since the warm-up, with the life's age at it.
    std::vector<std::pair<Clock::duration, Use>> looks;
    Use last;
    bool warmed() const { return !looks.empty(); }
    // The life's second half, or from the warm-up when that came later.
    // The allocator keeps, in an arena of each thread's own, what that
    // thread's largest piece of work yet freed, so a life's early looks are
    // still filling, while a leak grows the second half as it grew the
    // first.
    Clock::duration compared() const;
  };
  const Life& life(std::size_t who) const { return lives_[who]; }
  // Of every life of `who` so far, the present one included, the one
  // compared over the longest time: with kills every 20-60 s a node's last
  // life alone is mostly too short to have warmed up.
  Life longest_life(std::size_t who) const;

  // How much a figure of a life grew over its compared part: a straight
  // line fitted to every look there, from its value at the part's start to
  // its value at the end (a sample taken mid-transfer holds that transfer's
  // buffers, so two single looks would compare those). `from` is the line's
  // value at the start.
  struct Growth {
    double from = 0, percent = 0;
  };
  static Growth growth(const Life& life, long Use::*figure);

  // What the growth check says of one node's life: lives compared over
  // less than kShortestCompared say nothing of a leak.
  enum class Verdict { NotCompared, Level, Grew };
  static constexpr std::chrono::seconds kShortestCompared{120};
  static Verdict judge(Clock::duration compared, double percent, double limit);

  // The lines of every node's standard error that tell of a stall.
  std::vector<std::string> stalls() const;

 private:
  void kill_loop(std::uint64_t seed, bool quick, std::size_t spared);

  std::array<std::unique_ptr<Node>, kNodes> nodes_;
  std::array<std::atomic<bool>, kNodes> up_{};
  std::array<std::atomic<pid_t>, kNodes> pids_{};
  std::array<Clock::time_point, kNodes> started_{};
  std::array<Life, kNodes> lives_{};
  std::array<Life, kNodes> longest_{};  // of the lives that ended
  std::mutex kill_lock_;
  std::atomic<bool> killing_{false};
  std::atomic<std::size_t> kills_{0};
  std::thread killer_;
};

}  // namespace qiv_soak
