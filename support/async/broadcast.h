// A broadcast: every value sent reaches every receiver subscribed at the
// time, each at its own pace, and a slow receiver never holds the sender up.
//
// `Broadcast<T>(capacity)` is the sending side; copies share one channel,
// which closes when the last copy is gone. The channel keeps the last
// `capacity` values. A receiver that fell further behind gets one
// `Lagged{missed}` instead of the values it lost and then goes on with the
// oldest value still kept. After the close a receiver still gets what it
// has not read yet, then CommonError::Closed. A receiver starts at the
// current end: it sees values sent after it subscribed. A value sent while
// nobody is subscribed is dropped; that is no error. WeakBroadcast does not
// keep the channel open and can be upgraded while a Broadcast exists.
//
// Thread-safety: handles may be used from any thread; one handle object is
// not used by two threads at once. Receivers get copies of the values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "support/async/channel_error.h"
#include "support/async/wait_queue.h"
#include "support/error.h"

namespace support::async {

// A receiver fell behind and lost `missed` values.
struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};

// What one receive gives: the next value, or notice of a gap before it.
template <class T>
using Received = std::variant<T, Lagged>;

namespace detail {

struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  WaitQueue receivers;
  std::size_t capacity;
  std::uint64_t head = 0;  // position of the oldest kept value
  std::uint64_t tail = 0;  // position the next value gets
  std::size_t receiver_count = 0;
  bool closed = false;
};

template <class T>
struct BroadcastState : BroadcastCore {
  using BroadcastCore::BroadcastCore;
  std::deque<T> values;  // positions head .. tail-1
};

struct BroadcastLife {
  explicit BroadcastLife(std::shared_ptr<BroadcastCore> c) : core(std::move(c)) {}
  BroadcastLife(const BroadcastLife&) = delete;
  BroadcastLife& operator=(const BroadcastLife&) = delete;
  ~BroadcastLife();
  std::shared_ptr<BroadcastCore> core;
};

[[noreturn]] void zero_broadcast_capacity();

}  // namespace detail

template <class T>
class BroadcastReceiver;
template <class T>
class WeakBroadcast;

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) {
    if (capacity == 0) detail::zero_broadcast_capacity();
    life_ = std::make_shared<detail::BroadcastLife>(
        std::make_shared<detail::BroadcastState<T>>(capacity));
  }

  // Sends `value` to every current receiver, dropping the oldest kept value
  // when full. Returns how many receivers will see it (0: dropped).
  std::size_t send(T value) {
    auto& s = state();
    std::optional<T> evicted;  // destroyed after the lock is released
    std::lock_guard lock(s.mutex);
    if (s.receiver_count == 0) return 0;
    if (s.values.size() == s.capacity) {
      evicted.emplace(std::move(s.values.front()));
      s.values.pop_front();
      ++s.head;
    }
    s.values.push_back(std::move(value));
    ++s.tail;
    s.receivers.wake_all();
    return s.receiver_count;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_ptr()); }

  std::size_t receiver_count() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.receiver_count;
  }

  WeakBroadcast<T> downgrade() const { return WeakBroadcast<T>(life_); }

 private:
  friend class WeakBroadcast<T>;
  explicit Broadcast(std::shared_ptr<detail::BroadcastLife> life) : life_(std::move(life)) {}
  detail::BroadcastState<T>& state() const {
    return static_cast<detail::BroadcastState<T>&>(*life_->core);
  }
  std::shared_ptr<detail::BroadcastState<T>> state_ptr() const {
    return std::static_pointer_cast<detail::BroadcastState<T>>(life_->core);
  }

  std::shared_ptr<detail::BroadcastLife> life_;
};

template <class T>
class WeakBroadcast {
 public:
  std::optional<Broadcast<T>> upgrade() const {
    if (auto life = life_.lock()) return Broadcast<T>(std::move(life));
    return std::nullopt;
  }

 private:
  friend class Broadcast<T>;
  explicit WeakBroadcast(const std::shared_ptr<detail::BroadcastLife>& life) : life_(life) {}
  std::weak_ptr<detail::BroadcastLife> life_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value or a lag notice; waits while there is neither. Fails
  // with Closed once the channel is closed and this receiver has read all
  // it kept, or with Cancelled.
  boost::asio::awaitable<Result<Received<T>>> recv() {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (auto r = take_locked()) co_return std::move(*r);
      }
      auto code = co_await s.receivers.wait(state_, s.mutex,
                                            [&s, next = next_]() -> std::optional<std::error_code> {
                                              if (next < s.tail || s.closed)
                                                return std::error_code();
                                              return std::nullopt;
                                            });
      if (code) co_return fail(Error(code));
    }
  }

  // As recv, without waiting: ChannelError::Empty when nothing is there yet.
  Result<Received<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto r = take_locked()) return std::move(*r);
    return fail(ChannelError::Empty);
  }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->tail;
    ++state_->receiver_count;
  }

  // Something to give now, or nothing.
  std::optional<Result<Received<T>>> take_locked() {
    auto& s = *state_;
    if (next_ < s.head) {
      Lagged lag{s.head - next_};
      next_ = s.head;
      return Result<Received<T>>(Received<T>(lag));
    }
    if (next_ < s.tail) {
      const T& value = s.values[static_cast<std::size_t>(next_ - s.head)];
      ++next_;
      return Result<Received<T>>(Received<T>(std::in_place_index<0>, value));
    }
    if (s.closed) return Result<Received<T>>(fail(CommonError::Closed));
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    std::deque<T> discarded;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receiver_count == 0) {
        // Nobody can read the kept values any more.
        state_->head = state_->tail;
        discarded.swap(state_->values);
      }
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace support::async
