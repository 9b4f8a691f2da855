// The errors of the QUIC transport, one fixed-message enum per concern:
// connection outcomes (classified, so the node can tell a peer's refusal
// from an unreachable peer), path opening and closing, path status, NAT
// traversal and streams. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.h"

namespace varrow::quic {

enum class ConnectionError {
  VersionMismatch = 1,  // "peer doesn't implement any supported version"
  TransportError,       // "the connection failed with a transport error"
  ConnectionClosed,     // "closed by peer"
  ApplicationClosed,    // "closed by peer application"
  Reset,                // "reset by peer"
  TimedOut,             // "timed out"
  LocallyClosed,        // "closed"
  CidsExhausted,        // "connection ids exhausted"
};
// Classified: ApplicationClosed is Refused, LocallyClosed is NotStarted,
// every other outcome NotReachable.
const support::ClassifiedCategory& connection_error_category();
inline std::error_code make_error_code(ConnectionError e) { return {static_cast<int>(e), connection_error_category()}; }

// How a connection ended: the kind, and for closes the wire code and reason.
struct CloseInfo {
  ConnectionError kind = ConnectionError::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  bool application = false;  // an application close (code is the app's)
  bool remote = false;       // the peer sent it
  std::optional<std::uint8_t> tls_alert() const;  // crypto errors 0x100..0x1ff
  support::Error to_error() const;
  bool operator==(const CloseInfo&) const = default;
};

// Refusals of a request to open a path.
enum class PathError {
  MaxPathIdReached = 1,  // "maximum number of concurrent paths reached"
  RemoteCidsExhausted,   // "remote connection ids exhausted"
  MultipathNotNegotiated,
  ServerSideNotAllowed,
  ValidationFailed,
  InvalidRemoteAddress,
};
const std::error_category& path_error_category();
inline std::error_code make_error_code(PathError e) { return {static_cast<int>(e), path_error_category()}; }
// Retryable refusals: the opener may try again once paths close.
inline bool is_retryable(PathError e) {
  return e == PathError::MaxPathIdReached || e == PathError::RemoteCidsExhausted;
}

// Refusals of closing a path, setting its status, pinging it or changing
// its idle time.
enum class PathOpError {
  MultipathNotNegotiated = 1,  // "multipath not negotiated"
  LastOpenPath,                // "could not close last open path"
  ClosedPath,                  // "closed path"
};
const std::error_category& path_op_error_category();
inline std::error_code make_error_code(PathOpError e) { return {static_cast<int>(e), path_op_error_category()}; }

enum class NatTraversalError {
  NotEnoughAddresses = 1,   // "not enough addresses"
  TooManyAddresses,         // "too many addresses"
  WrongSide,                // "not allowed on this side of the connection"
  ExtensionNotNegotiated,   // "NAT traversal extension not negotiated"
  Closed,                   // "connection closed"
  FailedToEstablishPaths,   // "failed to establish paths" (caused by a PathError)
};
const std::error_category& nat_traversal_error_category();
inline std::error_code make_error_code(NatTraversalError e) {
  return {static_cast<int>(e), nat_traversal_error_category()};
}

enum class StreamError {
  Reset = 1,        // "stream reset by peer"
  Stopped,          // "peer stopped reading"
  ConnectionLost,   // "connection lost"
  Closed,           // "stream closed"
  UnknownStream,    // "unknown stream"
  TooManyStreams,   // "stream limit reached"
};
const std::error_category& stream_error_category();
inline std::error_code make_error_code(StreamError e) { return {static_cast<int>(e), stream_error_category()}; }

}  // namespace varrow::quic

template <>
struct std::is_error_code_enum<varrow::quic::ConnectionError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::quic::PathError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::quic::PathOpError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::quic::NatTraversalError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::quic::StreamError> : std::true_type {};
