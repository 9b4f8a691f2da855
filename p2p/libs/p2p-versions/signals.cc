#include "p2p-versions/signals.h"

namespace qiv_p2p_versions {

namespace {

std::size_t no_size(const std::string&) {
  return 0;
}

struct Signals {
  std::mutex lock;
  std::function<void()> ring;                  // RING, guarded
  std::function<void()> kept_changed;          // KEPT_CHANGED's waiter, guarded
  std::shared_ptr<Handoff<std::string>> push;  // PUSH, guarded
};

// Both live as long as the process, past the end of main: the keeping loop's
// thread may still use them while the process exits.
Signals& signals() {
  static Signals* SIGNALS = new Signals;
  return *SIGNALS;
}

}  // namespace

std::mutex& busy() {
  static std::mutex* BUSY = new std::mutex;
  return *BUSY;
}

void ring() {
  std::function<void()> wake, rung;
  {
    std::lock_guard guard(signals().lock);
    wake = signals().kept_changed;
    rung = signals().ring;
  }
  // Outside the lock: either may take locks of its own.
  if (wake) wake();
  if (rung) rung();
}

void tell(const qiv_versions::Folder& folder) {
  ring();
  std::shared_ptr<Handoff<std::string>> push;
  {
    std::lock_guard guard(signals().lock);
    push = signals().push;
  }
  if (!push) return;
  auto root = folder.root();
  if (!root || !*root) return;
  (void)push->put(std::move(**root));
}

Pushed open() {
  auto queue = Handoff<std::string>::make(Handoff<std::string>::kNoLimit,
                                          Handoff<std::string>::kNoLimit, no_size);
  std::lock_guard guard(signals().lock);
  if (signals().push) {
    queue->close();
  } else {
    signals().push = queue;
  }
  return Pushed(std::move(queue));
}

void on_change(std::function<void()> ring) {
  std::lock_guard guard(signals().lock);
  if (!signals().ring) signals().ring = std::move(ring);
}

void on_kept_changed(std::function<void()> wake) {
  std::lock_guard guard(signals().lock);
  signals().kept_changed = std::move(wake);
}

}  // namespace qiv_p2p_versions
