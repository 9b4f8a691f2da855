/*
 * Gives the error enums of dialing and handshake completion their std::error_code categories, and
 * builds the composite errors that chain them. A failure starts as an enum value, make_error_code
 * pairs it with the category's single static object, and the builders at the end put a cause
 * beneath it. The classified categories also answer kind_of, where nullopt leaves the decision to
 * the wrapped error, so a transparent code needs a source under it to be classified.
 */
#include "varrow/endpoint/connection_error.h"

#include <string>

#include "varrow/socket/socket.h"

namespace varrow::endpoint {

namespace {

class ConnectingCategory final : public support::ClassifiedCategory {
 public:
  const char* name() const noexcept override { return "varrow.endpoint.connecting"; }
  std::string message(int c) const override {
    switch (static_cast<ConnectingError>(c)) {
      case ConnectingError::ConnectionError:
        return "ConnectingError::ConnectionError";
      case ConnectingError::HandshakeFailure:
        return "Failure finalizing the handshake";
      case ConnectingError::InternalConsistencyError:
        return "internal consistency error";
      case ConnectingError::LocallyRejected:
        return "Connection was rejected locally";
    }
    // An error_code can carry any int, so a value outside the enum, such as 0 or 5, ends here. The
    // switch has no default label, which lets the compiler warn when an enumerator is left without
    // a case.
    return "unknown connecting error";
  }
  std::optional<support::FailKind> kind_of(int c) const override {
    // The QUIC outcome it stands for decides.
    if (static_cast<ConnectingError>(c) == ConnectingError::ConnectionError) return std::nullopt;
    return support::FailKind::NotReachable;
  }
};

// A plain error_category without a kind: handshake_failure places these codes beneath
// HandshakeFailure, whose own category already answers NotReachable.
class AuthenticationCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow.endpoint.authentication"; }
  std::string message(int c) const override {
    switch (static_cast<AuthenticationError>(c)) {
      case AuthenticationError::RemoteId:
        return "AuthenticationError::RemoteId";
      case AuthenticationError::NoAlpn:
        return "no ALPN provided";
    }
    return "unknown authentication error";
  }
};

class RemoteIdCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow.endpoint.remote_id"; }
  // The enum has one value, so the number is ignored.
  std::string message(int) const override { return "Protocol error: no remote id available"; }
};

class ConnectWithOptsCategory final : public support::ClassifiedCategory {
 public:
  const char* name() const noexcept override { return "varrow.endpoint.connect_with_opts"; }
  std::string message(int c) const override {
    switch (static_cast<ConnectWithOptsError>(c)) {
      case ConnectWithOptsError::SelfConnect:
        return "Connecting to ourself is not supported";
      case ConnectWithOptsError::NoAddress:
        return "No addressing information available";
      case ConnectWithOptsError::Quic:
        return "Unable to connect to remote";
      case ConnectWithOptsError::InternalConsistencyError:
        return "Internal consistency error";
      case ConnectWithOptsError::LocallyRejected:
        return "Connection was rejected locally";
      case ConnectWithOptsError::EndpointClosed:
        return "Endpoint is closed";
      case ConnectWithOptsError::InvalidAlpn:
        return "Invalid ALPN";
    }
    return "unknown connect error";
  }
  std::optional<support::FailKind> kind_of(int c) const override {
    // Our own endpoint is going away: the dial never started.
    if (static_cast<ConnectWithOptsError>(c) == ConnectWithOptsError::EndpointClosed)
      return support::FailKind::NotStarted;
    return support::FailKind::NotReachable;
  }
};

class ConnectCategory final : public support::ClassifiedCategory {
 public:
  const char* name() const noexcept override { return "varrow.endpoint.connect"; }
  std::string message(int c) const override {
    switch (static_cast<ConnectError>(c)) {
      case ConnectError::Connect:
        return "ConnectError::Connect";
      case ConnectError::Connecting:
        return "ConnectError::Connecting";
    }
    return "unknown connect error";
  }
  // Both variants are transparent: the error beneath decides.
  std::optional<support::FailKind> kind_of(int) const override { return std::nullopt; }
};

}  // namespace

const support::ClassifiedCategory& connecting_error_category() {
  // Error categories are compared by address, so every code of this enum must refer to this one
  // object. A function-local static is built on first use, thread-safely, and so also serves codes
  // made during static initialization.
  static const ConnectingCategory c;
  return c;
}
const std::error_category& authentication_error_category() {
  static const AuthenticationCategory c;
  return c;
}
const std::error_category& remote_endpoint_id_error_category() {
  static const RemoteIdCategory c;
  return c;
}
const support::ClassifiedCategory& connect_with_opts_error_category() {
  static const ConnectWithOptsCategory c;
  return c;
}
const support::ClassifiedCategory& connect_error_category() {
  static const ConnectCategory c;
  return c;
}

support::Error remote_state_actor_stopped() {
  // The qualifier is needed: the bare name would find this very function and recurse.
  return socket::remote_state_actor_stopped();
}

support::Error connection_error(const quic::CloseInfo& reason) {
  return connection_error(reason.to_error());
}

support::Error connection_error(support::Error quic_error) {
  return support::Error::transparent(make_error_code(ConnectingError::ConnectionError),
                                     std::move(quic_error));
}

support::Error handshake_failure(AuthenticationError why) {
  // RemoteId gives a chain of three: HandshakeFailure, the transparent RemoteId, then NoRemoteId,
  // which supplies the text "Protocol error: no remote id available". NoAlpn has a message of its
  // own, so its chain has two.
  support::Error cause =
      why == AuthenticationError::RemoteId
          ? support::Error::transparent(
                make_error_code(AuthenticationError::RemoteId),
                support::Error(make_error_code(RemoteEndpointIdError::NoRemoteId)))
          : support::Error(make_error_code(why));
  return support::Error(make_error_code(ConnectingError::HandshakeFailure))
      .caused_by(std::move(cause));
}

support::Error connecting_internal_error() {
  return support::Error(make_error_code(ConnectingError::InternalConsistencyError))
      .caused_by(remote_state_actor_stopped());
}

// The caller pairs the arguments: Connect with a ConnectWithOptsError, Connecting with a
// ConnectingError. The wrap adds no kind, so an EndpointClosed beneath Connect still counts as
// NotStarted.
support::Error wrap_connect_error(ConnectError variant, support::Error source) {
  return support::Error::transparent(make_error_code(variant), std::move(source));
}

}  // namespace varrow::endpoint
