/*
 * Turns the transport's error enums into std::error_code values with fixed texts, and the
 * CloseInfo of an ended connection into a support::Error. make_error_code stores an enum value as
 * a plain number, and the category casts that number back to the enum to find its text. Connection
 * outcomes have a category of their own that also sorts them into a FailKind, while the path, path
 * operation, NAT traversal and stream enums share one template. Each category object is built on
 * first use and does not change afterwards.
 */
#include "varrow/quic/error.h"

namespace varrow::quic {

namespace {

// A std::error_code can carry a number outside the enum, such as 0. message() then drops out of
// its switch to the general text, and kind_of() takes its default.
class ConnectionCategory final : public support::ClassifiedCategory {
 public:
  const char* name() const noexcept override { return "varrow::quic::connection"; }
  std::string message(int code) const override {
    switch (static_cast<ConnectionError>(code)) {
      case ConnectionError::VersionMismatch: return "peer doesn't implement any supported version";
      case ConnectionError::TransportError: return "the connection failed with a transport error";
      case ConnectionError::ConnectionClosed: return "closed by peer";
      case ConnectionError::ApplicationClosed: return "closed by peer application";
      case ConnectionError::Reset: return "reset by peer";
      case ConnectionError::TimedOut: return "timed out";
      case ConnectionError::LocallyClosed: return "closed";
      case ConnectionError::CidsExhausted: return "connection ids exhausted";
    }
    return "connection error";
  }
  // Gives a kind for every number, so the optional is never empty here: TimedOut and an unknown 99
  // both come out as NotReachable.
  std::optional<support::FailKind> kind_of(int code) const override {
    switch (static_cast<ConnectionError>(code)) {
      case ConnectionError::ApplicationClosed: return support::FailKind::Refused;
      case ConnectionError::LocallyClosed: return support::FailKind::NotStarted;
      default: return support::FailKind::NotReachable;
    }
  }
};

// Binds a name and a text function to one enum. Only the name pointer is kept, so the characters
// must outlive the category, as the string literals passed below do.
template <class Enum>
class FixedCategory final : public std::error_category {
 public:
  using Texts = std::string (*)(Enum);
  FixedCategory(const char* name, Texts texts) : name_(name), texts_(texts) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int code) const override { return texts_(static_cast<Enum>(code)); }

 private:
  const char* name_;
  Texts texts_;
};

std::string path_text(PathError e) {
  switch (e) {
    case PathError::MaxPathIdReached: return "maximum number of concurrent paths reached";
    case PathError::RemoteCidsExhausted: return "remote connection ids exhausted";
    case PathError::MultipathNotNegotiated: return "multipath not negotiated";
    case PathError::ServerSideNotAllowed: return "opening paths is not allowed on the server side";
    case PathError::ValidationFailed: return "path validation failed";
    case PathError::InvalidRemoteAddress: return "invalid remote address";
  }
  return "path error";
}

std::string path_op_text(PathOpError e) {
  switch (e) {
    case PathOpError::MultipathNotNegotiated: return "multipath not negotiated";
    case PathOpError::LastOpenPath: return "could not close last open path";
    case PathOpError::ClosedPath: return "closed path";
  }
  return "path error";
}

std::string nat_text(NatTraversalError e) {
  switch (e) {
    case NatTraversalError::NotEnoughAddresses: return "not enough addresses";
    case NatTraversalError::TooManyAddresses: return "too many addresses";
    case NatTraversalError::WrongSide: return "not allowed on this side of the connection";
    case NatTraversalError::ExtensionNotNegotiated: return "NAT traversal extension not negotiated";
    case NatTraversalError::Closed: return "connection closed";
    case NatTraversalError::FailedToEstablishPaths: return "failed to establish paths";
  }
  return "NAT traversal error";
}

std::string stream_text(StreamError e) {
  switch (e) {
    case StreamError::Reset: return "stream reset by peer";
    case StreamError::Stopped: return "peer stopped reading";
    case StreamError::ConnectionLost: return "connection lost";
    case StreamError::Closed: return "stream closed";
    case StreamError::UnknownStream: return "unknown stream";
    case StreamError::TooManyStreams: return "stream limit reached";
  }
  return "stream error";
}

}  // namespace

// std::error_code compares categories by address, so codes match only because every caller gets
// this same object. C++ runs the initialisation once even when threads race to it.
const support::ClassifiedCategory& connection_error_category() {
  static const ConnectionCategory c;
  return c;
}
const std::error_category& path_error_category() {
  static const FixedCategory<PathError> c("varrow::quic::path", path_text);
  return c;
}
const std::error_category& path_op_error_category() {
  static const FixedCategory<PathOpError> c("varrow::quic::path_op", path_op_text);
  return c;
}
const std::error_category& nat_traversal_error_category() {
  static const FixedCategory<NatTraversalError> c("varrow::quic::nat_traversal", nat_text);
  return c;
}
const std::error_category& stream_error_category() {
  static const FixedCategory<StreamError> c("varrow::quic::stream", stream_text);
  return c;
}

std::optional<std::uint8_t> CloseInfo::tls_alert() const {
  // An application's code lives in its own number space, so 0x178 there is no alert. As a
  // transport code, 0x178 gives 0x78, which is alert 120.
  if (application || code < 0x100 || code > 0x1ff) return std::nullopt;
  return static_cast<std::uint8_t>(code - 0x100);
}

support::Error CloseInfo::to_error() const {
  std::string detail;
  switch (kind) {
    case ConnectionError::ApplicationClosed:
    case ConnectionError::ConnectionClosed:
    case ConnectionError::TransportError:
      // With code 16 and reason "bye", an ApplicationClosed ends up as "closed by peer
      // application: code 0x10: bye". Kinds outside these cases leave detail empty and keep just
      // the category's text.
      detail = reason.empty() ? fmt::format("code {:#x}", code) : fmt::format("code {:#x}: {}", code, reason);
      break;
    default: break;
  }
  std::error_code ec = kind;
  return detail.empty() ? support::Error(ec) : support::Error(ec, fmt::format("{}: {}", ec.message(), detail));
}

}  // namespace varrow::quic
