/*
 * Sleeps on a timer bound to the awaiting coroutine's executor; the wait's error goes into a
 * discarded variable, so a cancelled timer wait returns instead of throwing.
 */
#include "support/async/pause.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support::async {

boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace support::async
