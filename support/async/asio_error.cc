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
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace support::async
