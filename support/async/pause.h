// A pause in a coroutine: `co_await pause(span)` resumes once `span` has
// passed, or sooner when the wait is cancelled; it never fails. A loop that
// waits between rounds uses it and decides for itself whether to go on.
//
// Thread-safety: await from the coroutine's own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace support::async {

boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration span);

}  // namespace support::async
