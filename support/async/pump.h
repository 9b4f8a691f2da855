// Waiting on several sources from one loop: every source is awaited by a
// pump of its own that lives as long as the source, and the loop sleeps on
// one Wake (wake.h) that the pumps ring.
//
// Starting every source afresh on every turn and cancelling all but one (a
// select of many) costs each value several coroutines; a pump costs one
// wake-up when its source was idle. A pump takes one value, keeps it, rings
// the wake and waits until the loop has taken it, so no source runs ahead
// of the loop (a broadcast then reports the lag itself).
//
// `start_pump<T>(strand, wake, next)` awaits `next()` over and over. `next`
// gives either T, for a source that never ends by itself (a queue's recv,
// whose Closed is a value like any other), or std::optional<T>, whose
// nothing means that the source has no more: the pump then ends and rings.
//
// A Pump is the loop's handle. Stopping it (or dropping it) ends the pump
// where it waits and drops the value it kept; a value its source gives
// after that is dropped too, and the pump takes nothing more. The pump's
// coroutine may still be under way just after a stop (its source's wait
// ends at the pump's next step); `done()` tells when it is over, and
// `Pumps::stop_all` waits for that where a source uses what the loop owns.
//
// Thread-safety: a pump and its handle belong to the loop's strand; only
// the Wake may be rung from elsewhere.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/wake.h"

namespace support::async {

namespace detail {

// What a pump's coroutine and its handle share.
struct PumpCore {
  explicit PumpCore(const boost::asio::any_io_executor& strand);
  virtual ~PumpCore() = default;
  virtual bool ready() const = 0;
  virtual void drop_value() = 0;

  void stop();
  bool done() const { return finished || (stopped && !started); }

  boost::asio::steady_timer taken;  // rung when the loop took the kept value
  boost::asio::cancellation_signal signal;
  bool started = false;   // the coroutine ran its first step
  bool stopped = false;   // the loop wants nothing more
  bool ended = false;     // the source said it has no more
  bool finished = false;  // the coroutine is over
};

template <class T>
struct PumpState final : PumpCore {
  using PumpCore::PumpCore;
  bool ready() const override { return value.has_value(); }
  void drop_value() override { value.reset(); }
  std::optional<T> value;
};

template <class T, class Next>
boost::asio::awaitable<void> run_pump(std::shared_ptr<PumpState<T>> s, std::shared_ptr<Wake> wake,
                                      Next next) {
  using Given = typename std::invoke_result_t<Next&>::value_type;
  static_assert(std::is_same_v<Given, T> || std::is_same_v<Given, std::optional<T>>,
                "a pump's source gives T or std::optional<T>");
  // Cancelling a coroutine before its first step throws out of
  // io_context::run in this Asio version: a stop before now only marks it.
  if (s->stopped) co_return;
  s->started = true;
  while (!s->stopped) {
    Given v = co_await next();
    if (s->stopped) co_return;
    if constexpr (std::is_same_v<Given, std::optional<T>>) {
      if (!v) {
        s->ended = true;  // the completion rings the wake
        co_return;
      }
      s->value = std::move(v);
    } else {
      s->value.emplace(std::move(v));
    }
    wake->notify();
    s->taken.expires_at(std::chrono::steady_clock::time_point::max());
    while (s->value && !s->stopped) {
      boost::system::error_code ec;
      co_await s->taken.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
}

}  // namespace detail

template <class T>
class Pump;

template <class T, class Next>
Pump<T> start_pump(const boost::asio::any_io_executor& strand, std::shared_ptr<Wake> wake,
                   Next next);

template <class T>
class Pump {
 public:
  // No pump: never ready, never ended.
  Pump() = default;
  Pump(Pump&&) noexcept = default;
  Pump& operator=(Pump&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  ~Pump() { stop(); }

  explicit operator bool() const { return state_ != nullptr; }
  // A value is kept for the loop.
  bool ready() const { return state_ && state_->value.has_value(); }
  // The source has no more; the pump ended by itself.
  bool ended() const { return state_ && state_->ended; }
  // The pump's coroutine is over (or will never run).
  bool done() const { return !state_ || state_->done(); }

  // The kept value, if any; the pump then waits on its source again.
  std::optional<T> take() {
    if (!ready()) return std::nullopt;
    auto v = std::move(state_->value);
    state_->value.reset();
    state_->taken.cancel();
    return v;
  }

  void stop() {
    if (state_) state_->stop();
  }

 private:
  friend class Pumps;
  template <class U, class Next>
  friend Pump<U> start_pump(const boost::asio::any_io_executor&, std::shared_ptr<Wake>, Next);
  explicit Pump(std::shared_ptr<detail::PumpState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::PumpState<T>> state_;
};

template <class T, class Next>
Pump<T> start_pump(const boost::asio::any_io_executor& strand, std::shared_ptr<Wake> wake,
                   Next next) {
  auto state = std::make_shared<detail::PumpState<T>>(strand);
  boost::asio::co_spawn(strand, detail::run_pump<T>(state, wake, std::move(next)),
                        boost::asio::bind_cancellation_slot(
                            state->signal.slot(), [state, wake](std::exception_ptr) {
                              state->finished = true;
                              wake->notify();
                            }));
  return Pump<T>(std::move(state));
}

// A loop's pumps together, for a loop whose sources use what it owns: it
// stops them all and waits until each is over before it goes. Dropping the
// set (the loop aborted) stops them without waiting.
class Pumps {
 public:
  Pumps(boost::asio::any_io_executor strand, std::shared_ptr<Wake> wake)
      : strand_(std::move(strand)), wake_(std::move(wake)) {}
  ~Pumps();
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;

  template <class T, class Next>
  Pump<T> start(Next next) {
    auto pump = start_pump<T>(strand_, wake_, std::move(next));
    all_.push_back(pump.state_);
    return pump;
  }
  bool any_ready() const;
  // Returns once every pump is over; rings its wake meanwhile for itself.
  boost::asio::awaitable<void> stop_all();

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<Wake> wake_;
  std::vector<std::shared_ptr<detail::PumpCore>> all_;
};

// A source that gives one value once `token` is cancelled, and then ends:
// a pump of it rings the loop at the cancellation.
inline auto once_cancelled(CancellationToken token) {
  return [token = std::move(token), fired = false]() mutable -> boost::asio::awaitable<std::optional<bool>> {
    if (fired) co_return std::nullopt;
    co_await token.cancelled();
    fired = true;
    co_return true;
  };
}

}  // namespace support::async
