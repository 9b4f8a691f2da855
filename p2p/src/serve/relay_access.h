// The relay access service: a plain HTTP service on 127.0.0.1 that a relay
// server of the user's own asks whether to let a connecting endpoint in.
// Each request names the endpoint ("x-varrow-endpoint-id") and may carry a
// relay pass ("x-varrow-relay-token"); the answer is "true" (200) or
// "false" (403), and each decision is logged with its reason: this device,
// a known peer (own device, person, Circle member), or a pass for the
// configured audience (QIV_P2P_ACCESS_AUD) signed by this device or a known
// peer are let in; everyone else is turned away.
//
// Thread-safety: the service and its per-connection tasks run on the
// node's runtime and share only the Service (read here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serve/service.h"

namespace qiv_p2p::serve {

struct AccessDecision {
  bool allow = false;
  std::string reason;
};

// Decides for the endpoint `id` with the optional `pass` text, the passes'
// audience `aud` and the time `now` (seconds since the epoch).
Task<AccessDecision> decide_access(Service& node, std::string_view id, std::optional<std::string_view> pass,
                                   std::string_view aud, std::uint64_t now);

// The value of the first header line of `head` whose name is `name`
// (ASCII case ignored), trimmed of white space; none without such a line.
std::optional<std::string> access_header(std::string_view head, std::string_view name);

// Serves on 127.0.0.1:`port` until an accept fails (a bind failure ends it
// at once); either end is said on standard error ("relay access check
// stopped: ..."). The node runs on.
Task<void> serve_access(std::shared_ptr<Service> node, std::uint16_t port);

}  // namespace qiv_p2p::serve
