// Bounded multi-producer, single-consumer queues for coroutines.
//
// `channel<T>(capacity)` gives a Sender and a Receiver. Senders are copies of
// one reference-counted handle: when the last Sender (and the last Permit,
// which holds one) is gone, the channel closes and the receiver, after taking
// what is still buffered, gets CommonError::Closed. When the Receiver is
// closed or dropped, every waiting and every later send fails with
// CommonError::Closed; a dropped Receiver also discards what was buffered. A
// WeakSender does not keep the channel open and can be upgraded while a
// Sender exists.
//
// Room is counted in slots: a value in the buffer or a reserved Permit each
// takes one. Senders that wait for room are served first come, first served.
// A Permit taken before the Receiver closed may still deliver its value, and
// the Receiver keeps waiting for such permits before it reports Closed.
//
// Waiting operations honour Asio per-operation cancellation and then fail
// with CommonError::Cancelled without having taken or delivered anything.
//
// Thread-safety: every handle may be used from any thread; one handle object
// is not to be used by two threads at once (copy a Sender instead).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/async/channel_error.h"
#include "support/async/wait_queue.h"
#include "support/error.h"

namespace support::async {

namespace detail {

// The type-independent part of a channel: slot accounting, the closed state
// and the parked coroutines. Everything here is guarded by `mutex`.
struct ChannelCore {
  explicit ChannelCore(std::size_t capacity);

  std::mutex mutex;
  WaitQueue senders;   // waiting for a slot
  WaitQueue receiver;  // waiting for a value or for the end
  WaitQueue closing;   // senders waiting only for the channel to close
  std::size_t capacity;
  std::size_t used = 0;  // buffered values plus reserved permits
  bool closed = false;   // no slot is handed out any more
  bool receiver_gone = false;

  // A slot for a new send: success (taken), Closed, or nothing when full.
  std::optional<std::error_code> try_reserve_locked();
  // Returns a slot: hands it to the first waiting sender, or lets a receiver
  // that waits for the last permit of a closed channel finish.
  void release_locked();
  void close_locked();
  bool finished_locked() const { return closed && used == 0; }
};

// The life of the sender side: its destruction, when the last Sender copy
// goes, closes the channel.
struct SenderLife {
  explicit SenderLife(std::shared_ptr<ChannelCore> c) : core(std::move(c)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife();
  std::shared_ptr<ChannelCore> core;
};

template <class T>
struct ChannelState : ChannelCore {
  using ChannelCore::ChannelCore;
  std::deque<T> items;
};

// Aborts: a channel without room could never pass a value.
[[noreturn]] void zero_capacity();

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// A reserved slot: `send` delivers a value without waiting; dropping an
// unused permit gives the slot back.
template <class T>
class Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      life_ = std::move(other.life_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Delivers `value`; if the Receiver is gone by now, the value is dropped.
  void send(T value) && {
    auto life = std::move(life_);
    auto& s = state(life);
    std::unique_lock lock(s.mutex);
    if (s.receiver_gone) {
      s.release_locked();
      lock.unlock();
      return;  // `value` is destroyed without the lock held
    }
    s.items.push_back(std::move(value));
    s.receiver.wake_one();
  }

 private:
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::SenderLife> life) : life_(std::move(life)) {}
  static detail::ChannelState<T>& state(const std::shared_ptr<detail::SenderLife>& life) {
    return static_cast<detail::ChannelState<T>&>(*life->core);
  }
  void release() {
    if (!life_) return;
    auto& s = state(life_);
    {
      std::lock_guard lock(s.mutex);
      s.release_locked();
    }
    life_.reset();
  }

  std::shared_ptr<detail::SenderLife> life_;
};

template <class T>
class Sender {
 public:
  // Waits for a slot and queues `value`. Fails with Closed when the
  // Receiver was closed or dropped (the value is dropped), or Cancelled.
  boost::asio::awaitable<Status> send(T value) {
    auto permit = co_await reserve();
    if (!permit) co_return std::unexpected(std::move(permit).error());
    std::move(*permit).send(std::move(value));
    co_return Status{};
  }

  // Queues `value` if a slot is free now. Fails with ChannelError::Full or
  // CommonError::Closed; on failure `value` is left untouched.
  Status try_send(T&& value) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    auto code = s.try_reserve_locked();
    if (!code) return fail(ChannelError::Full);
    if (*code) return fail(Error(*code));
    s.items.push_back(std::move(value));
    s.receiver.wake_one();
    return {};
  }
  Status try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Waits for a slot and holds it. Fails with Closed or Cancelled.
  boost::asio::awaitable<Result<Permit<T>>> reserve() {
    auto& s = state();
    {
      std::lock_guard lock(s.mutex);
      if (auto code = s.try_reserve_locked()) {
        if (*code) co_return fail(Error(*code));
        co_return Permit<T>(life_);
      }
    }
    auto code =
        co_await s.senders.wait(life_->core, s.mutex, [&s] { return s.try_reserve_locked(); });
    if (code) co_return fail(Error(code));
    co_return Permit<T>(life_);
  }

  // A slot now, or ChannelError::Full / CommonError::Closed.
  Result<Permit<T>> try_reserve() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto code = s.try_reserve_locked();
    if (!code) return fail(ChannelError::Full);
    if (*code) return fail(Error(*code));
    return Permit<T>(life_);
  }

  // Completes once the Receiver was closed or dropped (at once if it is),
  // so that a producer with nothing to send yet still notices that nobody
  // listens any more. Fails only with Cancelled.
  boost::asio::awaitable<Status> closed() {
    auto& s = state();
    auto code = co_await s.closing.wait(life_->core, s.mutex, [&s]() -> std::optional<std::error_code> {
      if (s.closed) return std::error_code();
      return std::nullopt;
    });
    if (code) co_return fail(Error(code));
    co_return Status{};
  }

  // True once the Receiver was closed or dropped: no send can succeed.
  bool is_closed() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.closed;
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(life_); }
  bool same_channel(const Sender& other) const { return life_ == other.life_; }

 private:
  friend class WeakSender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::SenderLife> life) : life_(std::move(life)) {}
  detail::ChannelState<T>& state() const {
    return static_cast<detail::ChannelState<T>&>(*life_->core);
  }

  std::shared_ptr<detail::SenderLife> life_;
};

// A handle that does not keep the channel open.
template <class T>
class WeakSender {
 public:
  // A Sender while at least one other exists; nothing once the channel
  // closed for lack of senders.
  std::optional<Sender<T>> upgrade() const {
    if (auto life = life_.lock()) return Sender<T>(std::move(life));
    return std::nullopt;
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(const std::shared_ptr<detail::SenderLife>& life) : life_(life) {}
  std::weak_ptr<detail::SenderLife> life_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The oldest value; waits while the channel is open and empty. Fails with
  // Closed once the channel is closed and drained, or with Cancelled.
  boost::asio::awaitable<Result<T>> recv() {
    auto& s = *state_;
    for (;;) {
      {
        std::unique_lock lock(s.mutex);
        if (!s.items.empty()) co_return take_locked();
        if (s.finished_locked()) co_return fail(CommonError::Closed);
      }
      auto code =
          co_await s.receiver.wait(state_, s.mutex, [&s]() -> std::optional<std::error_code> {
            if (!s.items.empty() || s.finished_locked()) return std::error_code();
            return std::nullopt;
          });
      if (code) co_return fail(Error(code));
    }
  }

  // The oldest value if one is buffered; else ChannelError::Empty, or
  // CommonError::Closed once the channel is closed and drained.
  Result<T> try_recv() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.items.empty()) return take_locked();
    if (s.finished_locked()) return fail(CommonError::Closed);
    return fail(ChannelError::Empty);
  }

  // Refuses further sends; what is buffered (and what reserved permits still
  // deliver) can be received until Closed.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  T take_locked() {
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->release_locked();
    return value;
  }

  void drop() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->close_locked();
      discarded.swap(state_->items);
      state_->used -= discarded.size();
    }
    state_.reset();
    // `discarded` may hold handles of this very channel; they are destroyed
    // here, without the lock.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) detail::zero_capacity();
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  auto life = std::make_shared<detail::SenderLife>(state);
  return {Sender<T>(std::move(life)), Receiver<T>(std::move(state))};
}

}  // namespace support::async
