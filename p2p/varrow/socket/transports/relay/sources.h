// Waiting on several sources in a fixed order of preference, as the relay
// actors do: each pass first looks at every source without waiting
// (`Source::poll`, in the caller's order), and only when none is ready
// waits for any of them (`wait_any`). A value that arrives during the wait
// is kept in its source and handed out by the next pass, so nothing is lost
// and the order of preference holds even when several become ready at once.
//
// Thread-safety: one actor coroutine on one strand uses its sources.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/error.h"

namespace varrow::socket::transports::relay {

using Clock = std::chrono::steady_clock;

// A queue's receiving end with room for one value taken during a wait.
template <class T>
class Source {
 public:
  explicit Source(support::async::Receiver<T> rx) : rx_(std::move(rx)) {}

  // A value, the Closed error once the queue is closed and drained, or none
  // when nothing is waiting.
  std::optional<support::Result<T>> poll() {
    if (kept_) {
      auto v = std::move(*kept_);
      kept_.reset();
      return v;
    }
    auto r = rx_.try_recv();
    if (!r && r.error().is(support::async::ChannelError::Empty)) return std::nullopt;
    return r;
  }

  // Waits for a value (or the end) and keeps it for the next poll.
  boost::asio::awaitable<void> arm() {
    if (kept_) co_return;
    auto r = co_await rx_.recv();
    if (!r && r.error().is(support::CommonError::Cancelled)) co_return;
    kept_ = std::move(r);
  }

  support::async::Receiver<T>& receiver() { return rx_; }

 private:
  support::async::Receiver<T> rx_;
  std::optional<support::Result<T>> kept_;
};

// Completes when `token` is cancelled.
inline boost::asio::awaitable<void> arm_cancelled(support::async::CancellationToken token) {
  co_await token.cancelled();
}

// Completes at `deadline`.
inline boost::asio::awaitable<void> arm_deadline(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Runs every arm until the first one ends; the others are cancelled and
// waited for. Arms report through the state they fill in, not a result.
boost::asio::awaitable<void> wait_any(std::vector<boost::asio::awaitable<void>> arms);

}  // namespace varrow::socket::transports::relay
