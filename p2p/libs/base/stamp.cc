/*
 * Prefixes log lines with the UTC time of day and the seconds since a start instant. That instant
 * is set once, by the first call to reach start(), so fix_start has to run early for the count to
 * cover the whole run.
 */
#include "base/stamp.h"
#include "support/log.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace qiv_p2p_base::stamp {

namespace {

// The monotonic clock, which does not run on while the machine sleeps.
using Clock = std::chrono::steady_clock;

Clock::time_point start() {
  static const Clock::time_point instant = Clock::now();
  return instant;
}

}  // namespace

void fix_start() {
  (void)start();
}

std::string stamp() {
  Clock::time_point begun = start();
  Clock::time_point now = Clock::now();
  float elapsed = now < begun ? 0.0f : std::chrono::duration<float>(now - begun).count();
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return stamp_at(wall.count(), elapsed);
}

std::string stamp_at(std::int64_t unix_seconds, float elapsed) {
  // Times before 1970 show as 00:00:00; 90061 leaves 3661 seconds of the day, shown as 01:01:01.
  std::int64_t of_day = unix_seconds < 0 ? 0 : unix_seconds % 86400;
  return fmt::format("{:02}:{:02}:{:02} +{:.1f}s", of_day / 3600, of_day / 60 % 60, of_day % 60,
                     elapsed);
}

void say(std::string_view line) {
  support::log::print_err("{} {}\n", stamp(), line);
}

}  // namespace qiv_p2p_base::stamp
