// An asynchronous mutex: a lock that a coroutine can wait for without
// blocking its thread, and may hold across waits.
//
// Waiters get the lock strictly in the order they asked for it: unlocking
// hands it straight to the longest waiter, so a newcomer can never overtake
// the queue. A waiter whose wait is cancelled leaves the queue without
// having taken the lock.
//
// Thread-safety: lock, try_lock and guards may be used from any thread; a
// Guard may be released on another thread than the one that took it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "support/error.h"

namespace support::async {

class Mutex {
  struct State;

 public:
  // Holds the lock until destroyed (or `unlock`ed).
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Mutex();

  // Waits for the lock. Fails only with CommonError::Cancelled.
  boost::asio::awaitable<Result<Guard>> lock();
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace support::async
