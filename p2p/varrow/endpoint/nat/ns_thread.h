// A thread inside one network namespace running an io_context of its own.
// Sockets belong to the namespace of the thread that made them, and an
// endpoint makes sockets long after it was bound (relay connections,
// address discovery, rebinds), so everything of an endpoint in a lab
// namespace runs on such a thread.
//
// Thread-safety: `call` and `executor` from any thread; destroy from
// another thread than its own.
//
// A call that does not end within its limit stops the thread for good
// (nothing of it runs again, so a body's references to the caller's frame
// are never touched after), and that call and every later one fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "support/error.h"

namespace varrow::endpoint::nat {

namespace ns_thread_detail {
template <class T>
struct CallResult {
  using type = support::Result<T>;
};
// A body that can fail already carries the time-out in its own error.
template <class U>
struct CallResult<support::Result<U>> {
  using type = support::Result<U>;
};
}  // namespace ns_thread_detail

inline constexpr std::chrono::seconds kNsCallLimit{180};

class NsThread {
 public:
  // `ns`: a name under /run/netns. Errors: it cannot be entered.
  static support::Result<std::unique_ptr<NsThread>> start(const std::string& ns);
  ~NsThread();  // lets the context run out (3 s at most, then stops it) and joins
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` on the thread; its result or exception arrive through the
  // future (a broken promise when the thread stopped first).
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> body) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, fulfil(std::move(body), std::move(promise)), boost::asio::detached);
    return future;
  }
  // The same, waiting for the end at most `limit`. Errors: "timed out
  // after N s in namespace NS", or the thread stopped by an earlier one.
  template <class T>
  typename ns_thread_detail::CallResult<T>::type call(boost::asio::awaitable<T> body,
                                                      std::chrono::seconds limit = kNsCallLimit) {
    if (io_.stopped()) return support::fail("the thread of namespace " + ns_ + " was stopped by a call that timed out");
    auto f = spawn(std::move(body));
    if (f.wait_for(limit) != std::future_status::ready) {
      io_.stop();
      (void)ran_out_seen_.wait_for(std::chrono::seconds(10));
      return support::fail("timed out after " + std::to_string(limit.count()) + " s in namespace " + ns_);
    }
    if constexpr (std::is_void_v<T>) {
      f.get();
      return {};
    } else {
      return f.get();
    }
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> body, std::shared_ptr<std::promise<T>> p) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        p->set_value();
      } else {
        p->set_value(co_await std::move(body));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }

  NsThread() : guard_(io_.get_executor()) {}
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::string ns_;
  std::promise<void> ran_out_;
  std::shared_future<void> ran_out_seen_;
  std::thread thread_;
};

}  // namespace varrow::endpoint::nat
