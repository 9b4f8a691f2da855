/*
 * Gives I/O failures an error category of their own, so that a kind travels as a plain
 * `std::error_code` inside an Error. `io_error` packs the kind in and `io_kind` takes it out
 * again, both relying on the single category object.
 */
#include "support/io_error.h"

namespace support {

namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "io"; }
  std::string message(int code) const override {
    // An error code can hold a number that is no IoKind; such a number matches no case and gets
    // the text after the switch.
    switch (static_cast<IoKind>(code)) {
      case IoKind::UnexpectedEof: return "unexpected end of file";
      case IoKind::InvalidData: return "invalid data";
      case IoKind::NotConnected: return "not connected";
      case IoKind::ConnectionReset: return "connection reset";
      case IoKind::ConnectionAborted: return "connection aborted";
      case IoKind::BrokenPipe: return "broken pipe";
      case IoKind::NotFound: return "entity not found";
      case IoKind::TimedOut: return "timed out";
      case IoKind::Other: return "other error";
    }
    return "unknown io error";
  }
};

}  // namespace

const std::error_category& io_category() {
  // Never destroyed (see common_category).
  static const IoCategory* const category = new IoCategory;
  return *category;
}

Error io_error(IoKind kind) { return Error(make_error_code(kind)); }

Error io_error(IoKind kind, std::string message) { return Error(make_error_code(kind), std::move(message)); }

std::optional<IoKind> io_kind(const Error& e) {
  // Categories compare by address, and the number means an IoKind only under this one: 2 in
  // another category is not InvalidData.
  if (e.code().category() != io_category()) return std::nullopt;
  return static_cast<IoKind>(e.code().value());
}

}  // namespace support
