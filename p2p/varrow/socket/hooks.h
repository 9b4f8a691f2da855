// Endpoint hooks: objects the endpoint asks before it dials and after every
// handshake, in list order, whether the connection may proceed. The list is
// fixed when the endpoint binds; this system installs no hook, so every pass
// over the list ends at once and lets the connection proceed.
//
// They sit below the socket, which keeps the list for the endpoint; the
// endpoint's Connection they are asked about is only named here.
//
// Thread-safety: the list is immutable after bind; hooks are called on the
// endpoint's strand, one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varrow/addr/endpoint_addr.h"

namespace varrow::endpoint {
class Connection;
}  // namespace varrow::endpoint

namespace varrow::socket {

enum class BeforeConnectOutcome : std::uint8_t { Allow, Reject };

struct AfterHandshakeOutcome {
  bool reject = false;
  std::uint64_t error_code = 0;  // the QUIC application error code to close with
  std::string reason;
  static AfterHandshakeOutcome allow() { return {}; }
  static AfterHandshakeOutcome rejected(std::uint64_t code, std::string why) {
    return {true, code, std::move(why)};
  }
};

class DynEndpointHooks {
 public:
  virtual ~DynEndpointHooks() = default;
  virtual std::string debug() const = 0;
  virtual boost::asio::awaitable<BeforeConnectOutcome> before_connect(
      const EndpointAddr& addr, std::span<const std::uint8_t> alpn) = 0;
  virtual boost::asio::awaitable<AfterHandshakeOutcome> after_handshake(const endpoint::Connection& conn) = 0;
};

class EndpointHooksList {
 public:
  EndpointHooksList() = default;
  explicit EndpointHooksList(std::vector<std::unique_ptr<DynEndpointHooks>> hooks)
      : inner(std::move(hooks)) {}

  // "EndpointHooksList { inner: [..] }"
  std::string debug() const;

  std::vector<std::unique_ptr<DynEndpointHooks>> inner;
};

}  // namespace varrow::socket
