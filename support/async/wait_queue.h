// The parking lot under every asynchronous helper of this folder: a FIFO of
// suspended coroutines, each waiting for its owner to wake it with a code.
//
// A helper keeps one std::mutex for all of its state and one or more
// WaitQueues beside it; every WaitQueue call except `wait` is made with that
// mutex held. `wait` checks the helper's condition under the mutex inside the
// operation's initiation, so a wake-up between the check and the parking
// cannot be lost. A parked coroutine keeps its executor's work alive (as an
// Asio operation does) and honours per-operation cancellation: a cancelled
// waiter leaves the queue and resumes with CommonError::Cancelled. A waiter
// that was already woken is no longer in the queue, so a late cancellation
// cannot take back what the owner handed it.
//
// Completions are always posted to the waiter's executor, never run inline,
// so waking under the helper's mutex is safe. As with Asio's own I/O
// objects, an io_context must outlive the helpers whose waits park on it.
//
// Thread-safety: as above, guarded by the owner's mutex.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>

namespace support::async::detail {

class WaitQueue {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::error_code)>;

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  // Suspends the calling coroutine until it is woken. `ready` runs under
  // `mutex`: returning a code completes the wait at once with it (the helper
  // did what was asked on the spot); returning nothing parks the caller.
  // `owner` keeps `mutex` and this queue alive for a cancellation that may
  // arrive after the helper's handles are gone.
  // Resumes with: success or the code given to wake_one/wake_all, or
  // CommonError::Cancelled when the awaiting operation was cancelled.
  template <class Ready>
  boost::asio::awaitable<std::error_code> wait(std::shared_ptr<void> owner, std::mutex& mutex,
                                               Ready ready) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto result = co_await boost::asio::async_initiate<decltype(token), void(std::error_code)>(
        [&](auto handler) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          park(std::move(owner), mutex, &call_ready<Ready>, &ready, std::move(executor),
               Handler(std::move(handler)));
        },
        token);
    co_return std::get<0>(result);
  }

  // Wakes the longest-waiting coroutine with `code`; false when none waits.
  bool wake_one(std::error_code code = {});
  // Wakes every waiting coroutine with `code`.
  void wake_all(std::error_code code = {});
  bool empty() const { return nodes_.empty(); }

 private:
  struct Node;
  struct CancelHandler;
  using ReadyFn = std::optional<std::error_code> (*)(void*);

  template <class Ready>
  static std::optional<std::error_code> call_ready(void* ready) {
    return (*static_cast<Ready*>(ready))();
  }

  void park(std::shared_ptr<void> owner, std::mutex& mutex, ReadyFn ready_fn, void* ready,
            boost::asio::any_io_executor executor, Handler handler);
  static void complete(Node& node, std::error_code code);

  std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace support::async::detail
