// A hand-over queue between plain threads and coroutines: the exchange's
// object reader and writer threads meet their stream task through one, and
// the folders to offer travel through another from wherever a folder
// changed to the node's push task.
//
// The queue holds at most `items` values and at most `bytes` bytes of them
// (as `size_of` counts them); a value larger than that still passes when
// the queue is empty, so that one object is never stuck, and then waits
// alone. Either side may wait as a thread (put, take) or as a coroutine
// (put_async, take_async). The producer closes the queue when it has no more
// (the consumer takes what is left, then sees the end); the consumer leaves
// when it stops listening (every waiting and later put fails and what was
// buffered goes).
//
// Thread-safety: every member may be called from any thread. Coroutine
// waits honour Asio per-operation cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async/wait_queue.h"

namespace qiv_p2p_versions {

template <class T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  using SizeOf = std::size_t (*)(const T&);
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  static std::shared_ptr<Handoff> make(std::size_t items, std::size_t bytes, SizeOf size_of) {
    return std::shared_ptr<Handoff>(new Handoff(items, bytes, size_of));
  }

  // Waits for room; false (and the value dropped) once the consumer left.
  bool put(T value) {
    std::unique_lock lock(mutex_);
    std::size_t size = size_of_(value);
    cv_.wait(lock, [&] { return gone_ || room_locked(size); });
    if (gone_) return false;
    push_locked(std::move(value), size);
    return true;
  }
  boost::asio::awaitable<bool> put_async(T value) {
    std::size_t size = size_of_(value);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (gone_) co_return false;
        if (room_locked(size)) {
          push_locked(std::move(value), size);
          co_return true;
        }
      }
      auto code = co_await waiters_.wait(this->shared_from_this(), mutex_,
                                         [&]() -> std::optional<std::error_code> {
                                           if (gone_ || room_locked(size)) return std::error_code();
                                           return std::nullopt;
                                         });
      if (code) co_return false;
    }
  }
  // Nothing more will be put.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_locked();
  }

  // The oldest value, waiting for one; none once closed and drained, or
  // after leave.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return gone_ || closed_ || !items_.empty(); });
    return take_locked();
  }
  // The same; none also when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> take_async() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (gone_ || closed_ || !items_.empty()) co_return take_locked();
      }
      auto code = co_await waiters_.wait(this->shared_from_this(), mutex_,
                                         [&]() -> std::optional<std::error_code> {
                                           if (gone_ || closed_ || !items_.empty())
                                             return std::error_code();
                                           return std::nullopt;
                                         });
      if (code) co_return std::nullopt;
    }
  }
  // The consumer stops listening.
  void leave() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    gone_ = true;
    dropped.swap(items_);
    bytes_used_ = 0;
    wake_locked();
  }

 private:
  Handoff(std::size_t items, std::size_t bytes, SizeOf size_of)
      : max_items_(items), max_bytes_(bytes), size_of_(size_of) {}

  bool room_locked(std::size_t size) const {
    if (items_.empty()) return true;
    return items_.size() < max_items_ && size <= max_bytes_ - bytes_used_;
  }
  void push_locked(T value, std::size_t size) {
    items_.push_back(std::move(value));
    // A value over the limit alone fills the queue.
    bytes_used_ = size > max_bytes_ - bytes_used_ ? max_bytes_ : bytes_used_ + size;
    wake_locked();
  }
  std::optional<T> take_locked() {
    if (gone_ || items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    std::size_t size = size_of_(value);
    bytes_used_ = items_.empty() || size > bytes_used_ ? 0 : bytes_used_ - size;
    wake_locked();
    return value;
  }
  void wake_locked() {
    cv_.notify_all();
    waiters_.wake_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  support::async::detail::WaitQueue waiters_;
  std::deque<T> items_;
  std::size_t bytes_used_ = 0;
  bool closed_ = false;
  bool gone_ = false;
  const std::size_t max_items_;
  const std::size_t max_bytes_;
  const SizeOf size_of_;
};

}  // namespace qiv_p2p_versions
