// The relay watchdog: one task per node that looks at the endpoint's home
// relay every 2 s (scaled by the test time divisor), says on standard error
// why a relay is down (a relay that refuses this device says so with its
// reason), asks the endpoint to measure again, and, for own relays that are
// not strict, adds the default public relays while none of the own ones
// answers and removes them once one answers again. The fallback's state is
// `relay_fallback()` (tasks/dial.h), which dialing reads.
//
// Every probe of the own relays is an HTTPS GET of their "ping" address,
// verified with the endpoint's certificate roots (QIV_P2P_RELAY_CA
// included) and bounded in time, so a relay that takes the connection and
// never answers cannot hold the watchdog.
//
// Thread-safety: a RelayWatchdog belongs to its one task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "serve/service.h"
#include "varrow/addr/relay_url.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/socket/transports/relay/client.h"

namespace qiv_p2p::serve {

inline constexpr auto kRelayProbeBound = std::chrono::seconds(5);

// The watchdog's judgement, tick by tick, with the endpoint's operations
// given so that a test can stand in for them.
class RelayWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Ops {
    std::function<Task<bool>(const std::vector<varrow::RelayUrl>&)> any_answers;
    std::function<Task<void>(varrow::RelayUrl, varrow::SharedRelayConfig)> insert_relay;
    std::function<Task<void>(varrow::RelayUrl)> remove_relay;
    std::function<Task<void>()> network_change;
  };

  // `own` the own relays, `strict` their strict setting, `defaults` the
  // public relays that stand in for them.
  RelayWatchdog(std::vector<varrow::RelayUrl> own, bool strict, varrow::RelayMap defaults, Ops ops);

  // One tick with the relay statuses read now.
  Task<void> tick(const std::vector<varrow::socket::transports::RelayStatus>& statuses, Clock::time_point now);

  bool fallback_on() const { return fallback_on_; }

 private:
  Task<void> add_fallback();
  Task<void> remove_fallback();

  std::vector<varrow::RelayUrl> own_;
  bool fallback_allowed_;
  varrow::RelayMap defaults_;
  Ops ops_;
  bool fallback_on_ = false;
  std::uint32_t ticks_ = 0, down_ = 0;
  std::optional<Clock::time_point> last_refusal_;
};

// Whether any of `urls` answers a GET of its "ping" address with 2xx, each
// probe bounded by `bound`; tried in order.
Task<bool> any_answers(const std::vector<varrow::RelayUrl>& urls,
                       std::shared_ptr<const varrow::socket::transports::relay::RelayTlsConfig> tls,
                       const varrow::endpoint::Endpoint& endpoint,
                       std::chrono::steady_clock::duration bound = kRelayProbeBound);

// The task: runs until the endpoint closes.
Task<void> relay_watchdog(varrow::endpoint::Endpoint endpoint);

}  // namespace qiv_p2p::serve
