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

// Whether the listener still works after an accept failed: it ends only
// when the listening descriptor itself is no longer one (EBADF, EINVAL,
// ENOTSOCK). Every other failure is of a moment or of one connection: the
// system short of descriptors, buffers or memory, or a connection gone or
// failed before it was taken (Linux passes such a connection's pending
// network errors, ENETDOWN, EPROTO, EHOSTUNREACH and the like, to accept).
// After a pause the listener accepts again; accepting again at once would
// only spin while the shortage lasts.
bool transient_accept_error(const boost::system::error_code& ec);

}  // namespace support::async
