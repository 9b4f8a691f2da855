/*
 * Turns a request to stop a task into a signal posted on that task's strand, and a task's
 * exception into text for an error or a log line.
 */
#include "support/async/spawned.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

namespace asio = boost::asio;

namespace support::async::detail {

AbortSlot AbortSlot::make(const asio::any_io_executor& executor) {
  return AbortSlot{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>()};
}

void AbortSlot::abort() const {
  // The handler holds its own reference to the signal, so the emit stays valid even if this
  // AbortSlot is gone by then.
  asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
}

std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return std::string("task ended with an exception: ") + error.what();
  } catch (...) {
    return "task ended with an exception";
  }
}

}  // namespace support::async::detail
