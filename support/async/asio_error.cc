#include "support/async/asio_error.h"

namespace support::async {

Error asio_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return Error::from_errno(ec.value());
  return Error(std::error_code(ec));
}

}  // namespace support::async
