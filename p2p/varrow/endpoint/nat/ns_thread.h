// A thread inside one network namespace running an io_context of its own.
// Sockets belong to the namespace of the thread that made them, and an
// endpoint makes sockets long after it was bound (relay connections,
// address discovery, rebinds), so everything of an endpoint in a lab
// namespace runs on such a thread.
//
// Thread-safety: `call` and `executor` from any thread; destroy from
// another thread than its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "support/error.h"

namespace varrow::endpoint::nat {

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
  // The same, waiting for the end.
  template <class T>
  T call(boost::asio::awaitable<T> body) {
    return spawn(std::move(body)).get();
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
  std::promise<void> ran_out_;
  std::thread thread_;
};

}  // namespace varrow::endpoint::nat
