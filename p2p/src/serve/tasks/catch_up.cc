/*
 * Brings a device level with this node by repeating a pass of sync steps until one pass succeeds
 * whole or the device is no longer in the path table. Levelled keeps a second catch-up for the
 * same id from starting during one or soon after it. The run maps merge requests for the same key:
 * soon tells its caller whether to run, and soon_ran reports the end of that run.
 */
#include "serve/tasks/catch_up.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "serve/features/folder_sync.h"
#include "serve/features/note_sync.h"
#include "serve/features/talk_sync.h"
#include "serve/times.h"

namespace qiv_p2p::serve {

Levelled::Levelled(Clock now) : now_(std::move(now)) {}

bool Levelled::begin(const std::string& id) {
  auto now = now_();
  std::lock_guard guard(lock_);
  auto found = levels_.find(id);
  if (found == levels_.end()) {
    levels_.emplace(id, Level{});
    return true;
  }
  Level& level = found->second;
  // A finished id is refused until the scaled kRest has passed since done; stop erases the entry
  // instead, so a device that comes back can begin at once.
  if (!level.running && now - level.done_at >= times::scaled(kRest)) {
    level = Level{};
    return true;
  }
  return false;
}

void Levelled::done(const std::string& id) {
  auto now = now_();
  std::lock_guard guard(lock_);
  levels_[id] = Level{.running = false, .done_at = now};
}

void Levelled::stop(const std::string& id) {
  std::lock_guard guard(lock_);
  levels_.erase(id);
}

Levelled& Levelled::shared() {
  static Levelled LEVELLED;
  return LEVELLED;
}

RunMap& note_runs() {
  static RunMap RUNNING;
  return RUNNING;
}

RunMap& folder_runs() {
  static RunMap RUNNING;
  return RUNNING;
}

Soon soon(RunMap& map, const SoonKey& key) {
  auto [sender, receiver] = support::async::oneshot<bool>();
  std::lock_guard guard(map.lock);
  auto found = map.runs.find(key);
  if (found != map.runs.end()) {
    // The run under way may have passed over what this caller wants synced, so the caller waits
    // for the run after it. Say A starts a run and B and C ask meanwhile: A's end answers A alone,
    // and one further run answers both B and C.
    found->second.again = true;
    found->second.next.push_back(std::move(sender));
    return Soon{false, std::move(receiver)};
  }
  SoonRun run;
  run.waiting.push_back(std::move(sender));
  map.runs.emplace(key, std::move(run));
  return Soon{true, std::move(receiver)};
}

bool soon_ran(RunMap& map, const SoonKey& key, bool ok) {
  // The told senders go after the lock is released.
  std::vector<support::async::OneshotSender<bool>> told;
  std::lock_guard guard(map.lock);
  auto found = map.runs.find(key);
  if (found == map.runs.end()) return false;
  SoonRun& run = found->second;
  told = std::move(run.waiting);
  // A waiter that went away does not matter to the others.
  for (auto& waiter : told) (void)waiter.send(ok);
  if (!run.again) {
    map.runs.erase(found);
    return false;
  }
  run.again = false;
  run.waiting = std::move(run.next);
  run.next.clear();
  // True obliges the caller to run again for the same key and report that run here too; the entry
  // stays in the map, so new requests keep joining it.
  return true;
}

std::span<const CatchUpStep> catch_up_steps() {
  // One step for each kind of shared data the node syncs with its
  // devices.
  static constexpr CatchUpStep kSteps[] = {note_catch_up, folder_catch_up, talk_catch_up};
  return kSteps;
}

Task<void> catch_up(std::shared_ptr<Service> node, std::string id, bool own,
                    std::span<const CatchUpStep> steps, Levelled& levelled,
                    std::chrono::milliseconds retry) {
  while (true) {
    CatchUpPass pass;
    // A retry repeats every step, including those that succeeded in the last pass.
    for (CatchUpStep step : steps) co_await step(node, id, own, pass);
    bool all_ok = pass.all_ok;
    for (auto& waiter : pass.waiters) {
      auto outcome = co_await waiter.recv();
      // A sender dropped without an answer counts as a failure.
      if (!outcome || !*outcome) all_ok = false;
    }
    if (all_ok) {
      levelled.done(id);
      co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, retry);
    co_await timer.async_wait(boost::asio::use_awaitable);
    bool online = false;
    {
      auto guard = co_await node->paths_lock.lock();
      // Without the lock the device counts as offline, which ends the task.
      if (guard) online = node->paths.contains(id);
    }
    if (!online) {
      levelled.stop(id);
      co_return;
    }
  }
}

Task<void> catch_up(std::shared_ptr<Service> node, std::string id, bool own) {
  // The next folder sync dials afresh.
  forget_folder_connection(id);
  co_await catch_up(std::move(node), std::move(id), own, catch_up_steps(), Levelled::shared(),
                    times::scaled(kCatchUpRetry));
}

}  // namespace qiv_p2p::serve
