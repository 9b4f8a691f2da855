/*
 * Stops pumps and waits for their coroutines to be over: stop only signals, while stop_all sleeps
 * on the shared wake, which each coroutine's completion rings.
 */
#include "support/async/pump.h"

namespace asio = boost::asio;

namespace support::async {

namespace detail {

PumpCore::PumpCore(const asio::any_io_executor& strand) : taken(strand) {
  taken.expires_at(std::chrono::steady_clock::time_point::max());
}

void PumpCore::stop() {
  if (stopped) return;
  stopped = true;
  drop_value();
  taken.cancel();
  // A coroutine that has not started is only marked; run_pump checks the mark before its first
  // wait.
  if (started && !finished) signal.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

Pumps::~Pumps() {
  for (auto& p : all_) p->stop();
}

bool Pumps::any_ready() const {
  for (const auto& p : all_)
    if (p->ready()) return true;
  return false;
}

asio::awaitable<void> Pumps::stop_all() {
  for (auto& p : all_) p->stop();
  for (;;) {
    bool all_done = true;
    for (const auto& p : all_) all_done = all_done && p->done();
    if (all_done) co_return;
    co_await wake_->sleep_until(Wake::Clock::time_point::max());
  }
}

}  // namespace support::async
