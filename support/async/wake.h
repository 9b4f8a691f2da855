// What a loop that serves several sources sleeps on: it sleeps until its
// next deadline or until something rings it, whichever comes first. A ring
// that comes while the loop is busy is kept, so the loop's next sleep
// returns at once and nothing handed to it meanwhile waits for the deadline.
// Several rings before the loop looks are one: the loop looks at all of its
// sources after every sleep.
//
// Thread-safety: `notify` may be called from any thread; `sleep_until` is
// awaited by the loop alone, on the strand the Wake was made with (or on a
// one-thread io_context). A ring from that strand cancels the sleep on the
// spot; one from elsewhere posts the cancellation there.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace support::async {

class Wake : public std::enable_shared_from_this<Wake> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Wake> make(boost::asio::any_io_executor strand);
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void notify();
  // Returns at `deadline` (Clock::time_point::max() for none), or earlier
  // when rung; at once when a ring came since the last sleep ended.
  boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

 private:
  explicit Wake(boost::asio::any_io_executor strand);

  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
};

}  // namespace support::async
