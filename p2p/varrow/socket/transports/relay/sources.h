// Waiting on several sources in a fixed order of preference, as the relay
// actors do: each pass first looks at every source without waiting
// (`Source::poll`, in the caller's order), and only when none is ready
// sleeps on the loop's `Wake` until one of them (or a deadline) rings it.
//
// Every source is awaited by a pump of its own that lives as long as the
// source: it takes one value, keeps it, rings the wake and waits until the
// loop has taken it. Starting every source afresh on every wait and
// cancelling all but one cost each datagram of a busy relay connection
// several coroutines; a pump costs nothing while its queue is busy (the loop
// takes straight from the queue behind the kept value) and one wake-up when
// it was idle. A value kept by a pump is handed out by the next poll, before
// anything still queued behind it, so nothing is lost or reordered.
//
// Thread-safety: one actor coroutine on one strand uses its sources and
// their wake; the pumps run on that strand too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/error.h"

namespace varrow::socket::transports::relay {

using Clock = std::chrono::steady_clock;

// What an actor loop sleeps on: rung by its sources' pumps and by whoever
// hands it work; a ring that comes while the loop is busy is kept, so the
// next sleep returns at once.
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // Returns at `deadline`, or earlier when rung.
  boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

namespace detail {

// What a source and its pump share; the pump holds it until it ends.
template <class T>
struct SourceState {
  SourceState(support::async::Receiver<T> r, const boost::asio::any_io_executor& ex) : rx(std::move(r)), taken(ex) {}
  support::async::Receiver<T> rx;
  std::optional<support::Result<T>> kept;
  boost::asio::steady_timer taken;  // rung when the loop took the kept value
  boost::asio::cancellation_signal cancel;
  bool stopped = false;
  bool ended = false;  // the pump returned: nothing is left to cancel
};

}  // namespace detail

// A queue's receiving end with its pump.
template <class T>
class Source {
 public:
  // The pump starts at once on `ex` and rings `wake` for every value it keeps.
  Source(support::async::Receiver<T> rx, const boost::asio::any_io_executor& ex, std::shared_ptr<Wake> wake)
      : state_(std::make_shared<detail::SourceState<T>>(std::move(rx), ex)) {
    boost::asio::co_spawn(
        ex, pump(state_, std::move(wake)),
        boost::asio::bind_cancellation_slot(state_->cancel.slot(), [s = state_](std::exception_ptr) { s->ended = true; }));
  }
  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) = delete;
  Source(const Source&) = delete;
  // Closes the queue at once (its senders see it closed), then ends the pump.
  ~Source() {
    if (!state_) return;
    state_->stopped = true;
    state_->rx.close();
    state_->taken.cancel();
    if (!state_->ended) state_->cancel.emit(boost::asio::cancellation_type::terminal);
  }

  // A value, the Closed error once the queue is closed and drained, or none
  // when nothing is waiting.
  std::optional<support::Result<T>> poll() {
    auto& s = *state_;
    if (s.kept) {
      auto v = std::move(*s.kept);
      s.kept.reset();
      s.taken.cancel();
      return v;
    }
    auto r = s.rx.try_recv();
    if (!r && r.error().is(support::async::ChannelError::Empty)) return std::nullopt;
    return r;
  }

 private:
  static boost::asio::awaitable<void> pump(std::shared_ptr<detail::SourceState<T>> s, std::shared_ptr<Wake> wake) {
    while (!s->stopped) {
      if (s->kept) {
        s->taken.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await s->taken.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        continue;
      }
      auto r = co_await s->rx.recv();
      if (s->stopped) co_return;
      if (!r && r.error().is(support::CommonError::Cancelled)) continue;
      const bool closed = !r;
      s->kept = std::move(r);
      wake->notify();
      // A closed queue has nothing more to give: the kept end is all.
      if (closed) co_return;
    }
  }

  std::shared_ptr<detail::SourceState<T>> state_;
};

// Rings `wake` once `token` is cancelled (and ends quietly when the watch
// is dropped first).
class CancelWatch {
 public:
  CancelWatch(const support::async::CancellationToken& token, const boost::asio::any_io_executor& ex,
              std::shared_ptr<Wake> wake);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace varrow::socket::transports::relay
