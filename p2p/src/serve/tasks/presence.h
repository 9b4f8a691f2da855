// Presence: one live "brannoc/here/1" connection to every known device the
// node can reach (its own devices, then the people's devices). While it
// lasts the device is online in the path table; its first dial starts the
// introductions with an own device; a new connection starts the catch-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/devices.h"
#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// Starts the device's presence task and returns at once; failures are
// silent (the presence loop tries again on its schedule).
void reach(const std::shared_ptr<Service>& node, qiv_p2p_base::store::Device device);

// Holds one presence connection until it ends for good (redials included).
Task<void> hold(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                std::string id);

// Updates the path table: `delta` +1 on connect, 0 on a path change, -1 on
// close; raises the change signal when the device's online state or path
// changed. True when the device now has no held presence connection.
Task<bool> mark(Service& node, const std::string& id, nlohmann::json path, std::int32_t delta);

// The presence loop's retry schedule: a device not reached is dialled at
// the first pass, then after twice the pass span, and so on, doubling up
// to `cap`. A device found connected starts afresh once it goes away.
// Owned by the loop alone.
class Waits {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Span = std::chrono::steady_clock::duration;

  // `pass`: the span between two passes of the loop.
  Waits(Span pass, Span cap) : pass_(pass), cap_(cap) {}

  // The ids among `ids`, in their order, to dial now.
  std::vector<std::string> due(Instant now, const std::set<std::string>& connected,
                               const std::vector<std::string>& ids);

 private:
  struct Entry {
    Instant due;
    Span wait;
  };
  Span pass_;
  Span cap_;
  std::map<std::string, Entry> entries_;
};

// The span between two passes and the longest wait (through times::scaled).
inline constexpr std::chrono::seconds kPresencePass{30};
inline constexpr std::chrono::seconds kPresenceWaitCap{900};

// The presence loop: retries unreached devices until the endpoint closes.
Task<void> presence_loop(std::shared_ptr<Service> node);

}  // namespace qiv_p2p::serve
