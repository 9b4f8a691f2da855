// Work on a plain thread of its own whose end a coroutine awaits without
// holding a worker of its runtime: the exchange's object reader and writer.
//
// Thread-safety: one coroutine awaits `finished`; the work runs on its own
// thread. A handle dropped before the end lets the thread finish alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "support/async/oneshot.h"

namespace qiv_p2p_versions {

template <class T>
class OwnThread {
 public:
  explicit OwnThread(std::function<T()> work) {
    auto [sender, receiver] = support::async::oneshot<std::optional<T>>();
    done_.emplace(std::move(receiver));
    thread_ = std::thread([work = std::move(work), sender = std::move(sender)]() mutable {
      std::optional<T> value;
      try {
        value.emplace(work());
      } catch (...) {
        value.reset();  // the work broke down; its waiter is told so
      }
      (void)sender.send(std::move(value));
    });
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;
  ~OwnThread() {
    if (thread_.joinable()) thread_.detach();
  }

  // The work's value once it has ended; none when it broke down (threw)
  // or the wait was cancelled.
  boost::asio::awaitable<std::optional<T>> finished() {
    auto value = co_await done_->recv();
    // Cancelled: the thread may still run, and is left to finish alone.
    if (!value) co_return std::nullopt;
    // The thread has sent its last word: joining only waits for its return.
    if (thread_.joinable()) thread_.join();
    co_return std::move(*value);
  }

 private:
  std::optional<support::async::OneshotReceiver<std::optional<T>>> done_;
  std::thread thread_;
};

}  // namespace qiv_p2p_versions
