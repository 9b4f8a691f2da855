// The probes one endpoint sends toward addresses its peers named (the
// server's side of NAT-traversal rounds), shared by all its connections: a
// token bucket refilled at `per_second` and holding at most one second's
// worth, so that many connections together cannot turn the endpoint into a
// reflector. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

#include "varrow/quic/detail/quic_core.h"

namespace varrow::quic {

class ProbeBudget {
 public:
  explicit ProbeBudget(std::uint32_t per_second) : per_second_(per_second), tokens_(per_second) {}
  // Whether one more probe may go out at `now` (and counts it if so).
  bool take(detail::Nanos now);

 private:
  std::mutex mutex_;
  const std::uint32_t per_second_;
  double tokens_;
  detail::Nanos last_ = 0;
};

}  // namespace varrow::quic
