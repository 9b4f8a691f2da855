// Awaiting work on the endpoint's strand from any executor: the operation
// runs there and its result comes back to the caller's executor. Results
// need not be default-constructible.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/spawn_on.h"

namespace varrow::endpoint::detail {

template <class T>
boost::asio::awaitable<T> on_strand(const boost::asio::any_io_executor& strand,
                                    boost::asio::awaitable<T> op) {
  return support::async::spawn_on(strand, std::move(op));
}

}  // namespace varrow::endpoint::detail
