// Awaiting work on the endpoint's strand from any executor: the operation
// runs there and its result comes back to the caller's executor. Results
// need not be default-constructible.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace varrow::endpoint::detail {

template <class T>
boost::asio::awaitable<T> on_strand(const boost::asio::any_io_executor& strand,
                                    boost::asio::awaitable<T> op) {
  auto boxed = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(op));
  };
  auto out =
      co_await boost::asio::co_spawn(strand, boxed(std::move(op)), boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace varrow::endpoint::detail
