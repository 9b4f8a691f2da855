// Keeping kept folders saved without anybody asking: the folders are
// watched through file events (or, where that fails, looked at every
// interval), and a folder is saved once it has been quiet for a moment, but
// no later than a ceiling after its first change however busy it stays.
// The notes' automatic versions are made from the same loop when the
// caller hands in the notes' hooks.
//
// `Keeper` runs the loop on a thread of its own from `start` until it is
// destroyed. Store work takes the caller's store lock (`busy`) for its whole
// duration; after a save that made a version it calls `tell`. The caller
// raises `kept_changed` whenever the list of kept folders may have changed
// (every `tell` does) and `typed` when a note's due time moved.
//
// Thread-safety: kept_changed and typed may be called from any thread,
// also from inside `tell`. The hooks are called on the keeper's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "versions/versions.h"

namespace qiv_versions {

struct KeepSettings {
  using Duration = std::chrono::steady_clock::duration;
  // How often folders without file events are looked at.
  Duration interval = std::chrono::seconds(300);
  std::uint64_t interval_seconds = 300;  // as the log lines show it
  bool no_events = false;
  Duration quiet = std::chrono::seconds(5);
  Duration ceiling = std::chrono::seconds(60);

  // QIV_P2P_VERSIONS_SCAN (whole seconds, default 300) and
  // QIV_P2P_VERSIONS_NO_EVENTS (present with any value: no file events).
  static KeepSettings from_environment();
};

// A whole decimal number of seconds ("+" allowed in front); anything else
// is 300.
std::uint64_t scan_interval(std::optional<std::string_view> text);

struct KeepHooks {
  using Clock = std::chrono::steady_clock;
  std::mutex* busy = nullptr;  // the store lock
  std::string author;          // this device's name
  std::function<void(const Folder&)> tell;
  // One finished log line without its stamp ("versions: ..."); by default
  // it goes to standard error behind the stamp.
  std::function<void(const std::string&)> log;

  // The notes, when they are open in this process; all three or none.
  std::function<std::optional<Clock::time_point>()> next_note_due;
  std::function<std::vector<std::string>()> due_notes;
  std::function<support::Status(const std::string& note)> save_note;
};

// The roots of all kept folders, in the order of the kept list, read under
// the store lock; folders that cannot be opened or have no root yet are
// left out.
std::vector<std::string> roots(const Versions& store, std::mutex& busy);

class Keeper {
 public:
  Keeper(Versions store, KeepSettings settings, KeepHooks hooks);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void start();
  void kept_changed();
  void typed();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qiv_versions
