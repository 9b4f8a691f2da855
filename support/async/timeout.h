// Deadlines for awaitable operations.
//
// `co_await timeout(d, op)` runs `op` for at most `d`. Past the deadline the
// operation is cancelled (Asio per-operation cancellation) and, once it has
// ended, the result is a support::Error with code CommonError::TimedOut
// ("deadline has elapsed"). The result type is flat: an operation giving
// Result<U> gives Result<U>, a void one Status, any other T Result<T>. A
// result that arrived although the deadline had passed (the operation
// finished before it saw the cancellation) is kept, never swapped for the
// time-out; so is any success. Cancelling the awaiting coroutine cancels the
// operation and gives CommonError::Cancelled.
//
// The operation must honour cancellation for the deadline to end it; one
// that ignores it is waited for.
//
// Thread-safety: await from a strand or a one-thread io_context (see race.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "support/async/race.h"

namespace support::async {

namespace detail {
// Success once `duration` has passed; Cancelled when cancelled first.
boost::asio::awaitable<std::error_code> expire_after(std::chrono::steady_clock::duration duration);
}  // namespace detail

template <class T>
boost::asio::awaitable<detail::SettledT<T>> timeout(std::chrono::steady_clock::duration duration,
                                                    boost::asio::awaitable<T> op) {
  auto outcome = co_await detail::race(std::move(op), detail::expire_after(duration));
  co_return detail::settle<T>(std::move(outcome), CommonError::TimedOut);
}

}  // namespace support::async
