/*
 * Translates Boost error codes into project errors, and tells cancelled waits and accept failures
 * that a listener can outlive from the rest.
 */
#include "support/async/asio_error.h"

#include <cerrno>

namespace support::async {

Error asio_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return Error::from_errno(ec.value());
  return Error(std::error_code(ec));
}

bool is_cancelled(const Error& error) {
  return error.is(CommonError::Cancelled) || error.code() == std::errc::operation_canceled;
}

bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
      return false;
    default:
      // Value 0 means success, so it is no failure to wait out; system codes not listed above
      // count as passing.
      return ec.value() != 0;
  }
}

}  // namespace support::async
