// The QUIC task runtime: everything the QUIC transport starts (tasks,
// timers, UDP socket wrappers, the clock) goes through one `Runtime` per
// endpoint, so closing the endpoint can stop that work and wait for it.
// Each task is counted by `tasks` and ends when `cancel` is cancelled.
//
// Thread-safety: `spawn`, `new_timer`, `wrap_udp_socket` and `now` may be
// called from any thread; the tracker and the token are safe to share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/task_tracker.h"
#include "support/error.h"
#include "varrow/key.h"

namespace varrow::runtime {

using Instant = std::chrono::steady_clock::time_point;

// A uniquely owned timer that completes at its deadline and can be moved.
class Timer {
 public:
  Timer(boost::asio::any_io_executor ex, Instant deadline) : timer_(ex, deadline) {}
  // Completes at the deadline (or at once when it has passed).
  boost::asio::awaitable<void> wait();
  // A new deadline; a pending wait then completes at the new one.
  void reset(Instant deadline);
  Instant deadline() const { return deadline_; }

 private:
  boost::asio::steady_timer timer_;
  Instant deadline_ = timer_.expiry();
};

class Runtime {
 public:
  Runtime(const EndpointId& id, boost::asio::any_io_executor ex) : id_(id), ex_(std::move(ex)) {}

  // Starts `body` as a task of this runtime; dropped unstarted once
  // `tasks` is closed, released unpolled when `cancel` was cancelled.
  void spawn(boost::asio::awaitable<void> body);
  std::unique_ptr<Timer> new_timer(Instant deadline) const { return std::make_unique<Timer>(ex_, deadline); }
  // Registers a bound UDP socket (its descriptor is taken over) with the
  // asynchronous runtime.
  support::Result<std::unique_ptr<boost::asio::ip::udp::socket>> wrap_udp_socket(int fd, bool v6) const;
  Instant now() const { return std::chrono::steady_clock::now(); }

  support::async::TaskTracker& tasks() { return tasks_; }
  const support::async::CancellationToken& cancel() const { return cancel_; }
  // The number the next task gets.
  std::uint64_t task_counter() const { return task_counter_.load(); }
  const EndpointId& id() const { return id_; }
  // "Runtime { id: .., tasks: .., cancel: .., task_counter: .. }"
  std::string debug() const;

 private:
  EndpointId id_;
  boost::asio::any_io_executor ex_;
  support::async::TaskTracker tasks_;
  support::async::CancellationToken cancel_;
  std::atomic<std::uint64_t> task_counter_{0};
};

}  // namespace varrow::runtime
