// The store lock of folder versions and the three signals through which the
// rest of the node hears of every change to a kept folder: the keeping
// loop's wake-up (it reads the kept list again), the node's change signal
// (watch clients and pages look again) and the queue of folders to offer to
// the owner's other devices.
//
// Thread-safety: everything here may be used from any thread. The lock
// serialises every operation of this process on the kept-folder store; it
// carries no data, and a holder that failed leaves it usable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "p2p-versions/handoff.h"
#include "versions/versions.h"

namespace qiv_p2p_versions {

// BUSY.
std::mutex& busy();

// After a change to one kept folder: wakes the keeping loop, rings the
// node's change signal, and queues the folder's root to be offered (when
// the queue is open and the folder has a root). Never fails.
void tell(const qiv_versions::Folder& folder);
// Wakes the keeping loop and rings; nothing is queued.
void ring();

// The receiving end of the queue of roots to offer.
class Pushed {
 public:
  explicit Pushed(std::shared_ptr<Handoff<std::string>> queue) : queue_(std::move(queue)) {}
  Pushed(Pushed&&) noexcept = default;
  Pushed& operator=(Pushed&&) noexcept = default;
  ~Pushed() {
    if (queue_) queue_->leave();
  }
  // The next root; none once the queue has ended (or the wait was
  // cancelled).
  boost::asio::awaitable<std::optional<std::string>> next() { return queue_->take_async(); }

 private:
  std::shared_ptr<Handoff<std::string>> queue_;
};

// Opens the queue of roots and gives its receiving end. Only the first call
// opens it; a later one gives an end that reports the end at once.
Pushed open();

// Registers the node's change signal; a later registration is dropped.
void on_change(std::function<void()> ring);

// Registers the keeping loop's wake-up (the loop's own, while it runs; an
// empty function lets it go again).
void on_kept_changed(std::function<void()> wake);

}  // namespace qiv_p2p_versions
