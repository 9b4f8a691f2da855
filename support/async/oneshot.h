// A one-shot reply: `oneshot<T>()` gives a sender that delivers at most one
// value and a receiver that waits for it. Dropping the sender without
// sending ends the wait with CommonError::Closed; sending after the receiver
// is gone fails with Closed, so the replying side can tell that nobody
// listens any more.
//
// Thread-safety: the two ends may live on different threads and executors;
// each end is used by one thread at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/async/channel_error.h"
#include "support/async/wait_queue.h"
#include "support/error.h"

namespace support::async {

namespace detail {

struct OneshotCore {
  std::mutex mutex;
  WaitQueue receiver;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;

  void sender_dropped();
};

template <class T>
struct OneshotState : OneshotCore {
  std::optional<T> value;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers `value`. Fails with Closed when the receiver is gone or this
  // sender was used already; on failure `value` is left untouched.
  Status send(T&& value) {
    if (!state_) return fail(CommonError::Closed);
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return fail(CommonError::Closed);
    state->value.emplace(std::move(value));
    state->receiver.wake_all();
    return {};
  }
  Status send(const T& value) {
    T copy = value;
    return send(std::move(copy));
  }

  // True when a send could no longer be received.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (auto state = std::move(state_)) state->sender_dropped();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, once sent. Fails with Closed when the sender went without
  // sending (or the value was taken already), or with Cancelled.
  boost::asio::awaitable<Result<T>> recv() {
    if (!state_) co_return fail(CommonError::Closed);
    auto& s = *state_;
    {
      std::lock_guard lock(s.mutex);
      if (s.sender_done) co_return take_locked();
    }
    auto code = co_await s.receiver.wait(state_, s.mutex, [&s]() -> std::optional<std::error_code> {
      if (s.sender_done) return std::error_code();
      return std::nullopt;
    });
    if (code) co_return fail(Error(code));
    std::lock_guard lock(s.mutex);
    co_return take_locked();
  }

  // The value if it was sent; ChannelError::Empty while the sender may
  // still send; Closed when it cannot come any more.
  Result<T> try_recv() {
    if (!state_) return fail(CommonError::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_done) return fail(ChannelError::Empty);
    return take_locked();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  Result<T> take_locked() {
    if (!state_->value) return fail(CommonError::Closed);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> discarded;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    discarded.swap(state->value);
    // `discarded` is destroyed after the lock is released (declared first).
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace support::async
