#include "varrow/socket/transports/relay/sources.h"

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;

asio::awaitable<void> Wake::sleep_until(Clock::time_point deadline) {
  if (!pending_ && deadline > Clock::now()) {
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  pending_ = false;
}

CancelWatch::CancelWatch(const support::async::CancellationToken& token, const asio::any_io_executor& ex,
                         std::shared_ptr<Wake> wake)
    : signal_(std::make_shared<asio::cancellation_signal>()) {
  asio::co_spawn(
      ex,
      [](support::async::CancellationToken t, std::shared_ptr<Wake> w) -> asio::awaitable<void> {
        co_await t.cancelled();
        if (t.is_cancelled()) w->notify();
      }(token, std::move(wake)),
      asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](std::exception_ptr) {}));
}

CancelWatch::~CancelWatch() { signal_->emit(asio::cancellation_type::terminal); }

}  // namespace varrow::socket::transports::relay
