// The catch-up: once a device is reached on a new presence connection, the
// node brings the data it shares with that device level, and repeats every
// minute while anything stays behind and the device stays online.
//
// `Levelled` keeps, for each device, whether a catch-up runs now or when the
// last complete one ended, so that a device that comes back within a minute
// is not caught up again. The run maps coalesce the syncs that a catch-up
// (and everything else) asks for: at most one run per (thing, device) at a
// time, and every ask made during a run is covered by exactly one more run.
//
// Thread-safety: `Levelled` and `RunMap` are behind blocking mutexes, held
// only for one map operation; safe from any thread. `catch_up` runs as a
// task of its own on the main runtime.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "serve/service.h"
#include "support/async/oneshot.h"

namespace qiv_p2p::serve {

class Levelled {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A complete catch-up holds the next one back this long (through
  // times::scaled).
  static constexpr std::chrono::seconds kRest{60};

  explicit Levelled(Clock now = [] { return std::chrono::steady_clock::now(); });

  // True when a catch-up may start now, which is then recorded as running:
  // none is recorded for the device, or the last complete one ended at
  // least kRest ago. False while one runs or within kRest of the last.
  bool begin(const std::string& id);
  // The device's catch-up ended complete now.
  void done(const std::string& id);
  // Forgets the device: its next connection may catch up at once.
  void stop(const std::string& id);

  // The node's one map.
  static Levelled& shared();

 private:
  struct Level {
    bool running = true;
    std::chrono::steady_clock::time_point done_at{};
  };
  Clock now_;
  std::mutex lock_;
  std::map<std::string, Level> levels_;
};

// The key of a coalesced run: the thing synced (a note id, a folder root),
// then the device id.
using SoonKey = std::pair<std::string, std::string>;

struct SoonRun {
  std::vector<support::async::OneshotSender<bool>> waiting;  // told by the run in progress
  std::vector<support::async::OneshotSender<bool>> next;     // told by the run after it
  bool again = false;  // asked for while the run was in progress
};

struct RunMap {
  std::mutex lock;
  std::map<SoonKey, SoonRun> runs;  // guarded by lock
};

// The two process-wide maps: note syncs and folder syncs.
RunMap& note_runs();
RunMap& folder_runs();

struct Soon {
  bool start;                                     // no run was in progress: the caller starts one
  support::async::OneshotReceiver<bool> outcome;  // whether the run that covers this ask succeeded
};

// Asks for a run of `key`.
Soon soon(RunMap& map, const SoonKey& key);
// Called by the runner at the end of each run: tells the run's waiters
// `ok`. True when someone asked during the run and the runner must run
// once more (calling this again at its end); false when it is done, or
// for a key that has no run.
bool soon_ran(RunMap& map, const SoonKey& key, bool ok);

// What one pass of a catch-up gathers: the outcomes of the coalesced syncs
// it asked for, and whether the syncs it ran itself all succeeded.
struct CatchUpPass {
  std::vector<support::async::OneshotReceiver<bool>> waiters;
  bool all_ok = true;
};

// One kind of shared data in a pass, for the device `id` (`own`: one of
// the owner's devices): it asks for coalesced syncs and adds their
// outcomes, or runs its syncs and clears all_ok when one fails.
using CatchUpStep = Task<void> (*)(std::shared_ptr<Service> node, std::string id, bool own,
                                   CatchUpPass& pass);

// The node's steps, in the order a pass takes them.
std::span<const CatchUpStep> catch_up_steps();

// The retry after an incomplete pass (through times::scaled).
inline constexpr std::chrono::seconds kCatchUpRetry{60};

// Runs passes with the device, `retry` apart, until one is complete
// (recorded in `levelled` as done), or an incomplete one is followed by the
// device going offline (forgotten in `levelled`).
Task<void> catch_up(std::shared_ptr<Service> node, std::string id, bool own,
                    std::span<const CatchUpStep> steps, Levelled& levelled,
                    std::chrono::milliseconds retry);
// The same with the node's steps and map.
Task<void> catch_up(std::shared_ptr<Service> node, std::string id, bool own);

}  // namespace qiv_p2p::serve
