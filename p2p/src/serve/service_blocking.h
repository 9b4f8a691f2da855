// Service::blocking: the hop onto the blocking pool and back.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

namespace qiv_p2p::serve {

template <class T>
Task<T> Service::blocking(std::function<T()> work) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(pool_->get_executor(), boost::asio::use_awaitable));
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

}  // namespace qiv_p2p::serve
