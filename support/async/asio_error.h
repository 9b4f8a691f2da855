// Asio's error codes as the project's errors.
#pragma once

#include <boost/system/error_code.hpp>

#include "support/error.h"

namespace support::async {

// A system or generic code becomes the errno error (so callers compare it
// with the standard conditions and see the system's text); any other
// category keeps its own code.
Error asio_error(const boost::system::error_code& ec);

}  // namespace support::async
