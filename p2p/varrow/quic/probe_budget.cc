/*
 * Credits the time since the last call, then spends one whole token if there is one.
 */
#include "varrow/quic/probe_budget.h"

#include <algorithm>

namespace varrow::quic {

bool ProbeBudget::take(detail::Nanos now) {
  std::lock_guard lock(mutex_);
  if (last_ != 0 && now > last_) {
    tokens_ = std::min<double>(per_second_, tokens_ + static_cast<double>(now - last_) * per_second_ / 1e9);
  }
  // An earlier `now` leaves `last_` alone, so no interval is credited twice.
  if (now > last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace varrow::quic
