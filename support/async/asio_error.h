// Asio's error codes as the project's errors.
#pragma once

#include <boost/system/error_code.hpp>

#include "support/error.h"

namespace support::async {

// A system or generic code becomes the errno error (so callers compare it
// with the standard conditions and see the system's text); any other
// category keeps its own code.
Error asio_error(const boost::system::error_code& ec);

// Whether `error` tells of a cancelled wait: the project's own
// CommonError::Cancelled, or an aborted Asio operation (ECANCELED, as
// asio_error gives it).
bool is_cancelled(const Error& error);

// Whether an accept failed because the system is short of something for a
// moment (descriptors, buffers, memory) or the connection went before it
// was taken: the listener itself is fine, and after a pause it accepts
// again. Accepting again at once would only spin.
bool transient_accept_error(const boost::system::error_code& ec);

}  // namespace support::async
