// The orchestration protocol's framing over one blocking engine socket (not
// a public interface of the base module): the WebSocket client handshake,
// numbered requests and the wait for each request's Exit. The engine door's
// sessions and engine asks share it.
//
// Every wait is bounded by the socket's kernel time-outs. One link is used
// by one thread at a time and owns its request counter.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/engine_socket.h"
#include "support/error.h"

namespace qiv_p2p_base::engine_door::detail {

class WsLink {
 public:
  // Runs the client handshake for `target` with `host` as the Host header
  // over `socket`, which must outlive the link. The handshake's own error
  // on failure; callers add their context.
  static support::Result<std::unique_ptr<WsLink>> open(SocketStream& socket, std::string_view host,
                                                       std::string_view target);
  ~WsLink();

  // Sends the next numbered Request and reads until its Exit arrives,
  // skipping everything else. The exit (null when missing), or the
  // WebSocket's error.
  support::Result<nlohmann::json> exchange(std::string_view tag, const nlohmann::json& payload);

  // A close without code or reason; its failure does not matter to callers.
  void close();

 private:
  struct Impl;
  explicit WsLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Request message of request number `id`, as sent.
std::string request_text(std::uint64_t id, std::string_view tag, const nlohmann::json& payload);

// The exit of the Exit for `id` among the values in one message's data,
// when it is there. The data must be UTF-8 text of exactly one JSON value
// (or an array of them), nested at most 128 levels deep.
std::optional<nlohmann::json> exit_in(std::string_view data, std::string_view id);

}  // namespace qiv_p2p_base::engine_door::detail
