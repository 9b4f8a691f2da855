// The errors of turning a finished QUIC handshake into a connection, and of
// dialing: fixed-message enums carried as std::error_code inside
// support::Error, so a caller can ask `error.is(ConnectingError::...)` or
// look a category up anywhere in the chain (`error.find(...)`).
//
// Transparent variants (ConnectingError::ConnectionError, AuthenticationError
// ::RemoteId, every ConnectError) print as their source does; their own text
// is the variant's name. Plain values; safe to copy between threads.
//
// The dialing categories are classified (support::ClassifiedCategory), so
// the node tells a closing endpoint from a peer it cannot reach: a dial on
// a closed endpoint is NotStarted, every other refusal and a failed
// handshake NotReachable. The transparent variants give no kind of their
// own: the error they stand for decides (for a QUIC close, its outcome).
#pragma once

#include <system_error>

#include "support/error.h"
#include "varrow/quic/error.h"

namespace varrow::endpoint {

enum class ConnectingError {
  ConnectionError = 1,       // transparent: the QUIC transport's connection error
  HandshakeFailure,          // "Failure finalizing the handshake"
  InternalConsistencyError,  // "internal consistency error"
  LocallyRejected,           // "Connection was rejected locally"
};
const support::ClassifiedCategory& connecting_error_category();
inline std::error_code make_error_code(ConnectingError e) {
  return {static_cast<int>(e), connecting_error_category()};
}

enum class AuthenticationError {
  RemoteId = 1,  // transparent: RemoteEndpointIdError
  NoAlpn,        // "no ALPN provided"
};
const std::error_category& authentication_error_category();
inline std::error_code make_error_code(AuthenticationError e) {
  return {static_cast<int>(e), authentication_error_category()};
}

enum class RemoteEndpointIdError {
  NoRemoteId = 1,  // "Protocol error: no remote id available"
};
const std::error_category& remote_endpoint_id_error_category();
inline std::error_code make_error_code(RemoteEndpointIdError e) {
  return {static_cast<int>(e), remote_endpoint_id_error_category()};
}

enum class ConnectWithOptsError {
  SelfConnect = 1,           // "Connecting to ourself is not supported"
  NoAddress,                 // "No addressing information available"
  Quic,                      // "Unable to connect to remote"
  InternalConsistencyError,  // "Internal consistency error"
  LocallyRejected,           // "Connection was rejected locally"
  EndpointClosed,            // "Endpoint is closed"
  InvalidAlpn,               // "Invalid ALPN"
};
const support::ClassifiedCategory& connect_with_opts_error_category();
inline std::error_code make_error_code(ConnectWithOptsError e) {
  return {static_cast<int>(e), connect_with_opts_error_category()};
}

// The error of Endpoint::connect; both variants are transparent.
enum class ConnectError {
  Connect = 1,  // a ConnectWithOptsError
  Connecting,   // a ConnectingError
};
const support::ClassifiedCategory& connect_error_category();
inline std::error_code make_error_code(ConnectError e) {
  return {static_cast<int>(e), connect_error_category()};
}

// The remote's state actor (or the socket actor in front of it) went away
// before it answered: "endpoint state actor stopped".
support::Error remote_state_actor_stopped();

// The constructors of the composite errors.
support::Error connection_error(const quic::CloseInfo& reason);  // ConnectingError::ConnectionError
support::Error connection_error(support::Error quic_error);      // the same from a QUIC error value
support::Error handshake_failure(AuthenticationError why);  // ConnectingError::HandshakeFailure
support::Error connecting_internal_error();  // ConnectingError::InternalConsistencyError
support::Error wrap_connect_error(ConnectError variant, support::Error source);  // transparent

}  // namespace varrow::endpoint

template <>
struct std::is_error_code_enum<varrow::endpoint::ConnectingError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::endpoint::AuthenticationError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::endpoint::RemoteEndpointIdError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::endpoint::ConnectWithOptsError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::endpoint::ConnectError> : std::true_type {};
