// Files::off_thread: a hop onto the object's own thread for blocking file
// work and back onto the caller's executor. Used by the files' sources.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "files/files.h"

namespace qiv_p2p_files {

template <class T>
Task<T> Files::off_thread(std::function<T()> work) const {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(
      boost::asio::bind_executor(walks_->get_executor(), boost::asio::use_awaitable));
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

}  // namespace qiv_p2p_files
