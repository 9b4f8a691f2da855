/*
 * Turns a ring into a cancel of the timer the loop awaits. The flag `pending_` keeps a ring that
 * finds no sleeper and folds repeated ones together. Cancels run only on `strand_`, so none slips
 * between the flag check and the wait.
 */
#include "support/async/wake.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace support::async {

std::shared_ptr<Wake> Wake::make(asio::any_io_executor strand) {
  return std::shared_ptr<Wake>(new Wake(std::move(strand)));
}

Wake::Wake(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

namespace {

bool running_in(const asio::any_io_executor& strand) {
  if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>())
    return s->running_in_this_thread();
  if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>())
    return s->running_in_this_thread();
  // Any other executor counts as elsewhere, which merely costs a post.
  return false;
}

}  // namespace

void Wake::notify() {
  if (pending_.exchange(true)) return;
  // Most rings come from the loop's own strand (its pumps, a datagram sent
  // there): cancel at once rather than queue one more hop.
  if (running_in(strand_)) {
    timer_.cancel();
    return;
  }
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> Wake::sleep_until(Clock::time_point deadline) {
  if (pending_.exchange(false)) co_return;
  if (deadline != Clock::time_point::max() && deadline <= Clock::now()) co_return;
  timer_.expires_at(deadline);
  boost::system::error_code ec;
  // A cancel ends the wait with an error in `ec` instead of an exception; expiry and ring are
  // treated alike.
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A ring that landed before this store is covered by the look at the sources that follows.
  pending_.store(false);
}

}  // namespace support::async
