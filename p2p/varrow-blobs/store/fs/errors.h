// The store's errors for what its caller handed it: a progress or answer
// channel whose receiver went, and an argument it refuses. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace varrow_blobs::store::fs {

// A broken pipe told as `what` ("receiver gone"), caused by the channel's
// own error.
support::Error broken_pipe(std::string_view what, support::Error cause);
// An invalid argument (EINVAL's code) told as `text`.
support::Error invalid_input(std::string text);

}  // namespace varrow_blobs::store::fs
