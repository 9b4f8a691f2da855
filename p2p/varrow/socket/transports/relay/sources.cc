/*
 * Puts the actor's loop to sleep until a ring or a deadline, and turns a token's cancellation into
 * a ring for as long as the watch lives.
 */
#include "varrow/socket/transports/relay/sources.h"

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;

asio::awaitable<void> Wake::sleep_until(Clock::time_point deadline) {
  // A flag set before the call skips the wait, as does a deadline already past.
  if (!pending_ && deadline > Clock::now()) {
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  pending_ = false;
}

CancelWatch::CancelWatch(const support::async::CancellationToken& token, const asio::any_io_executor& ex,
                         std::shared_ptr<Wake> wake)
    : state_(std::make_shared<State>()) {
  asio::co_spawn(
      ex,
      [](support::async::CancellationToken t, std::shared_ptr<Wake> w) -> asio::awaitable<void> {
        co_await t.cancelled();
        if (t.is_cancelled()) w->notify();
      }(token, std::move(wake)),
      asio::bind_cancellation_slot(state_->signal.slot(), [s = state_](std::exception_ptr) { s->ended = true; }));
}

CancelWatch::~CancelWatch() {
  if (!state_->ended) state_->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace varrow::socket::transports::relay
