/*
 * Supplies the deadline side of timeout, a timer wait that reports cancellation as a code instead
 * of throwing, and the check that tells Asio's abort exception from other failures.
 */
#include "support/async/timeout.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace support::async::detail {

asio::awaitable<std::error_code> expire_after(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  auto result = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(result)) co_return make_error_code(CommonError::Cancelled);
  co_return std::error_code();
}

// Needs a non-null e, as rethrowing a null exception_ptr is undefined behaviour.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace support::async::detail
