// Awaiting an operation that runs on another executor (another strand, a
// pool): `co_await spawn_on(there, op)` runs `op` there and resumes on the
// caller's executor with its result or its exception. Results need not be
// default-constructible.
//
// Cancelling the caller cancels the operation. Asio's own form of this
// (co_spawn with use_awaitable) hands the cancellation to the other
// executor with a raw pointer to a signal that the operation's end
// destroys; when the two meet on two threads (a deadline passing as a dial
// on the endpoint's strand ends) the signal is used after it was freed.
// Here the signal is shared by both sides, so a cancellation that arrives
// late finds the operation gone and does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/async/race.h"

namespace support::async {

template <class T>
boost::asio::awaitable<T> spawn_on(boost::asio::any_io_executor there, boost::asio::awaitable<T> op) {
  using Boxed = std::optional<detail::StoredT<T>>;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto start = [signal, there](auto handler, boost::asio::awaitable<T> op) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([signal, there](boost::asio::cancellation_type type) {
        boost::asio::dispatch(there, [signal, type] { signal->emit(type); });
      });
    }
    boost::asio::co_spawn(there, detail::wrap_operation(std::move(op)),
                          boost::asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
  };
  // Named locals: g++ 12 destroys a lambda temporary inside a co_await
  // expression twice.
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, Boxed)>(
      start, boost::asio::use_awaitable, std::move(op));
  Boxed out = co_await std::move(waiting);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

}  // namespace support::async
