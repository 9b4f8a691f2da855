// I/O errors as the stream and store layers report them: a kind, and either
// the kind's standard description (a message-less error) or a message of the
// caller's (possibly empty). Callers that must tell the end of a stream from
// a broken one look at the kind alone. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "support/error.h"

namespace support {

enum class IoKind {
  UnexpectedEof = 1,  // "unexpected end of file"
  InvalidData,        // "invalid data"
  NotConnected,       // "not connected"
  ConnectionReset,    // "connection reset"
  ConnectionAborted,  // "connection aborted"
  BrokenPipe,         // "broken pipe"
  NotFound,           // "entity not found"
  TimedOut,           // "timed out"
  Other,              // "other error"
};

const std::error_category& io_category();
inline std::error_code make_error_code(IoKind k) { return {static_cast<int>(k), io_category()}; }

// A message-less error: its text is the kind's description.
Error io_error(IoKind kind);
// An error whose text is `message`, even when that is empty.
Error io_error(IoKind kind, std::string message);
// The kind of the outermost link, when that link is an I/O error.
std::optional<IoKind> io_kind(const Error& e);

}  // namespace support

template <>
struct std::is_error_code_enum<support::IoKind> : std::true_type {};
