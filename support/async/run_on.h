// Blocking work on another executor: `co_await run_on(pool.get_executor(), f)`
// runs `f` there and resumes on the caller's own executor, so the caller's
// strand never waits on a disk or a lock. An exception `f` throws is carried
// back and rethrown in the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>

namespace support::async {

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor there, std::function<T()> work) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(there, boost::asio::use_awaitable));
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(work());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace support::async
