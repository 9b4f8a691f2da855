/*
 * Builds the two errors from a text; the broken pipe takes over the channel's error as its cause,
 * while the invalid argument stands alone.
 */
#include "varrow-blobs/store/fs/errors.h"

#include <system_error>

#include "support/io_error.h"

namespace varrow_blobs::store::fs {

support::Error broken_pipe(std::string_view what, support::Error cause) {
  return support::io_error(support::IoKind::BrokenPipe, std::string(what)).caused_by(std::move(cause));
}

support::Error invalid_input(std::string text) {
  return support::Error(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

}  // namespace varrow_blobs::store::fs
