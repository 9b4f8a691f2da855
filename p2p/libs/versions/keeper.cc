// The keeping-saved loop: a pending map of changed folders with the first
// and last change seen, a look at the kept list whenever it may have
// changed, and one batch of saves whenever deadlines pass.
#include "versions/keeper.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/stamp.h"
#include "support/utf8.h"
#include "versions/file_events.h"

namespace qiv_versions {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes digits with one optional leading plus; everything else gives the default. So +5 is 5 and 0
// is 0, while an empty text, -1, ++5 or a number too large for 64 bits gives 300.
std::uint64_t scan_interval(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 300;
  if (!text) return kDefault;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d for overflow without computing it. With v at 1844674407370955161 a final 5
    // just fits, as the limit is that same number; for a 6 the limit is one lower and the default
    // is returned.
    if (v > (UINT64_MAX - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  return v;
}

KeepSettings KeepSettings::from_environment() {
  KeepSettings s;
  const char* scan = std::getenv("QIV_P2P_VERSIONS_SCAN");
  std::optional<std::string_view> text;
  // Bytes that aren't UTF-8 are swapped for a text that doesn't parse as a number, so they lead to
  // the default.
  if (scan && support::is_utf8(scan))
    text = scan;
  else if (scan)
    text = "not UTF-8";
  s.interval_seconds = scan_interval(text);
  // Seconds beyond what the clock holds are as good as never.
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max() / 4);
  // 0 would look at unwatchable folders back to back, holding the store
  // lock all the time; once a second is the least.
  s.interval = std::chrono::seconds(
      std::clamp<std::uint64_t>(s.interval_seconds, 1, static_cast<std::uint64_t>(kMax.count())));
  s.no_events = std::getenv("QIV_P2P_VERSIONS_NO_EVENTS") != nullptr;
  return s;
}

std::vector<std::string> roots(const Versions& store, std::mutex& busy) {
  std::lock_guard lock(busy);
  std::vector<std::string> out;
  for (const auto& path : store.kept()) {
    auto found = store.find(path);
    if (!found || !*found) continue;
    auto root = (*found)->root();
    if (root && *root) out.push_back(std::move(**root));
  }
  return out;
}

// Callers and the event handler only set flags and queue paths under the mutex; the loop thread
// alone works on the pending map and calls the store. The store lock, hooks.busy, is not taken
// while the mutex is held, so a slow save doesn't block the event thread.
struct Keeper::State {
  Versions store;
  KeepSettings settings;
  KeepHooks hooks;

  // Shared with the event handler and the raisers of signals.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> events;
  bool kept_changed = false;
  bool typed = false;
  bool stop = false;

  // The loop's own state, touched only on its thread.
  std::unique_ptr<FileEvents> watcher;
  std::mutex watcher_lock;
  std::vector<std::string> known;
  std::set<std::string> unwatched;
  struct Pending {
    Clock::time_point first, last;
  };
  std::map<std::string, Pending> pending;
  bool look_again = true;
  bool first_look = true;
  std::optional<Clock::time_point> next_scan;
  std::minstd_rand rng{std::random_device{}()};
  std::thread thread;

  State(Versions s, KeepSettings k, KeepHooks h)
      : store(std::move(s)), settings(k), hooks(std::move(h)) {}

  void log(const std::string& line) {
    if (hooks.log) return hooks.log(line);
    std::cerr << qiv_p2p_base::stamp::stamp() << " " << line << "\n" << std::flush;
  }
  std::string every() const { return std::to_string(settings.interval_seconds); }

  void start_events() {
    if (settings.no_events) return;
    auto made = FileEvents::create([this](support::Result<FileEvent> ev) {
      std::lock_guard lock(mutex);
      if (stop) return;
      if (!ev) {
        events.emplace_back();  // every known folder
      } else if (ev->kind == FileEvent::Kind::access) {
        return;
      } else {
        for (auto& p : ev->paths) events.push_back(std::move(p));
      }
      wake.notify_one();
    });
    if (!made) {
      log("versions: no file events here (" + made.error().to_string() +
          "): kept folders are looked at every " + every() + " s");
      return;
    }
    watcher = std::move(*made);
  }

  // Brings the watches, the pending map and the scan time in line with the kept list. It runs
  // without the mutex and holds the store lock just for reading the list, so setting up watches on
  // large trees doesn't hold up other users of the store.
  void look() {
    std::vector<std::string> kept;
    {
      std::lock_guard busy(*hooks.busy);
      kept = store.kept();
    }
    std::set<std::string> kept_set(kept.begin(), kept.end());
    std::set<std::string> known_set(known.begin(), known.end());
    std::vector<std::string> let_go, to_watch;
    for (const auto& k : known)
      if (!kept_set.contains(k)) let_go.push_back(k);
    // Folders whose watch failed earlier are tried again at each look, so they move over to events
    // once a watch succeeds.
    for (const auto& k : kept)
      if (!known_set.contains(k) || unwatched.contains(k)) to_watch.push_back(k);

    std::set<std::string> fresh_unwatched;
    if (watcher) {
      std::lock_guard lock(watcher_lock);
      for (const auto& k : let_go) watcher->unwatch(k);
      for (const auto& k : to_watch) {
        if (auto w = watcher->watch(k); !w) {
          log("versions: can't watch " + k + " (" + w.error().to_string() + "): looked at every " +
              every() + " s");
          fresh_unwatched.insert(k);
        }
      }
    } else {
      fresh_unwatched.insert(to_watch.begin(), to_watch.end());
    }
    // An unwatched folder that was already known has just been tried again, with a new failure
    // noted in fresh_unwatched; its old entry has to go, or a success would not count.
    std::erase_if(unwatched, [&](const std::string& k) {
      return !kept_set.contains(k) || known_set.contains(k);
    });
    unwatched.insert(fresh_unwatched.begin(), fresh_unwatched.end());

    auto now = Clock::now();
    // Changes made while nothing was watching gave no events, so the first look treats each kept
    // folder as changed.
    if (first_look) {
      for (const auto& k : kept) pending.try_emplace(k, Pending{now, now});
      first_look = false;
    }
    std::erase_if(pending, [&](const auto& p) { return !kept_set.contains(p.first); });
    known = std::move(kept);
    if (unwatched.empty()) {
      next_scan.reset();
    } else if (!next_scan) {
      // A scan already set keeps its time; otherwise frequent looks would push it back again and
      // again.
      next_scan = now + settings.interval;
    }
  }

  // Due after a quiet spell, but no later than the ceiling after the first change. With quiet at 5
  // s and the ceiling at 60 s, say, changes at 0, 4 and 8 s are due at 13 s; if they go on every 4
  // s, the ceiling makes it 60 s.
  Clock::time_point due_of(const Pending& p) const {
    return std::min(p.last + settings.quiet, p.first + settings.ceiling);
  }

  std::optional<Clock::time_point> deadline() const {
    std::optional<Clock::time_point> out;
    auto take = [&](Clock::time_point t) {
      if (!out || t < *out) out = t;
    };
    // run() gets here with the mutex held, so this hook must not call typed() or kept_changed(),
    // which would lock it again.
    if (hooks.next_note_due) {
      if (auto due = hooks.next_note_due()) take(*due);
    }
    for (const auto& [_, p] : pending) take(due_of(p));
    if (next_scan) take(*next_scan);
    return out;
  }

  // One path may lie in several kept folders when these are nested, and each becomes pending. An
  // empty path, queued when events were lost, matches all of them.
  void mark(const std::string& path, Clock::time_point now) {
    for (const auto& k : known) {
      bool inside = path.empty() || path == k ||
                    (path.size() > k.size() && path.starts_with(k) &&
                     (k.ends_with('/') || path[k.size()] == '/'));
      if (!inside) continue;
      // The first change keeps its time and only last moves, which is what makes the ceiling in
      // due_of() hold.
      auto [it, made] = pending.try_emplace(k, Pending{now, now});
      if (!made) it->second.last = now;
    }
  }

  void due_work() {
    auto now = Clock::now();
    if (next_scan && *next_scan <= now) {
      // Unwatched folders become pending as if just changed, so they are saved once the quiet time
      // is over and not in this pass, unless that time is zero. next_scan is cleared for the
      // coming look() to set anew.
      for (const auto& k : unwatched) pending.try_emplace(k, Pending{now, now});
      next_scan.reset();
      look_again = true;
    }
    if (hooks.due_notes && hooks.save_note) {
      for (const auto& note : hooks.due_notes()) {
        if (auto saved = hooks.save_note(note); !saved)
          log("versions: a note: " + saved.error().to_string());
      }
    }
    std::vector<std::string> batch;
    for (auto it = pending.begin(); it != pending.end();) {
      if (due_of(it->second) <= now) {
        batch.push_back(it->first);
        // Taken out before the save, so that events arriving meanwhile make the folder pending
        // afresh, with new times. A save that fails is logged, and the folder waits for its next
        // change or scan.
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (batch.empty()) return;
    std::lock_guard busy(*hooks.busy);
    for (const auto& k : batch) {
      auto found = store.find(k);
      if (!found) {
        log("versions: " + k + ": " + found.error().to_string());
        continue;
      }
      if (!*found) continue;
      auto saved = (*found)->save(hooks.author, "Saved");
      if (!saved) {
        log("versions: " + k + ": " + saved.error().to_string());
      } else if (*saved && hooks.tell) {
        hooks.tell(**found);
      }
    }
  }

  // An arrival that a kill cut short is finished before the first look,
  // whose saves would otherwise make its files a version of their own.
  void finish_arrivals() {
    std::lock_guard busy(*hooks.busy);
    for (const auto& k : store.kept()) {
      auto found = store.find(k);
      if (!found || !*found) continue;
      auto moved = (*found)->finish_arrival();
      if (!moved) {
        log("versions: " + k + ": " + moved.error().to_string());
      } else if (*moved) {
        log("versions: " + k + ": finished an arrival cut short at " + hex_of(**moved).substr(0, 8));
        if (hooks.tell) hooks.tell(**found);
      }
    }
  }

  void run() {
    finish_arrivals();
    start_events();
    std::unique_lock lock(mutex);
    while (!stop) {
      if (look_again) {
        look_again = false;
        lock.unlock();
        look();
        lock.lock();
        continue;
      }
      auto until = deadline();
      auto ready = [&] {
        return stop || kept_changed || typed || !events.empty() ||
               (until && Clock::now() >= *until);
      };
      if (until) {
        wake.wait_until(lock, *until, ready);
      } else {
        wake.wait(lock, ready);
      }
      if (stop) break;
      // Several ready at once: one is taken at random, so that a stream of
      // events cannot hold the saves back, nor the saves the events.
      enum Branch { kTyped, kKept, kEvent, kDue };
      std::vector<Branch> choices;
      if (typed) choices.push_back(kTyped);
      if (kept_changed) choices.push_back(kKept);
      if (!events.empty()) choices.push_back(kEvent);
      if (until && Clock::now() >= *until) choices.push_back(kDue);
      if (choices.empty()) continue;
      switch (choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng)]) {
        case kTyped:
          // Nothing more is needed: the next turn calls deadline() again, which asks for the
          // notes' new due time.
          typed = false;
          break;
        case kKept:
          kept_changed = false;
          look_again = true;
          break;
        case kEvent: {
          auto now = Clock::now();
          std::deque<std::string> taken;
          // The queue is emptied in one swap, so the event thread waits only briefly for the mutex
          // while mark() goes through the paths without it.
          taken.swap(events);
          lock.unlock();
          for (const auto& p : taken) mark(p, now);
          lock.lock();
          break;
        }
        case kDue:
          lock.unlock();
          due_work();
          lock.lock();
          break;
      }
    }
  }
};

Keeper::Keeper(Versions store, KeepSettings settings, KeepHooks hooks)
    : state_(std::make_shared<State>(std::move(store), settings, std::move(hooks))) {
  if (!state_->hooks.busy) std::abort();  // the store lock is not optional
}

Keeper::~Keeper() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so the loop can't find stop false and then miss the wake-up before it
    // sleeps.
    state_->stop = true;
    state_->wake.notify_all();
  }
  if (state_->thread.joinable()) state_->thread.join();
  // Joins the event thread, whose handler takes the mutex, so the mutex must not be held here.
  state_->watcher.reset();
}

void Keeper::start() {
  if (state_->thread.joinable()) return;
  // The thread doesn't share ownership of State; the join in the destructor keeps it alive long
  // enough.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

void Keeper::kept_changed() {
  std::lock_guard lock(state_->mutex);
  state_->kept_changed = true;
  state_->wake.notify_one();
}

void Keeper::typed() {
  std::lock_guard lock(state_->mutex);
  state_->typed = true;
  state_->wake.notify_one();
}

}  // namespace qiv_versions
