/*
 * Holds the parts of the staggered lookup that do not depend on the result type.
 */
#include "varrow/dns/staggered.h"

#include <fmt/format.h>

#include <random>

namespace varrow::dns::detail {

std::chrono::milliseconds stagger_jitter() {
  // One generator per thread needs no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Both bounds are included: a 200 ms delay becomes 200 to 220 ms.
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(rng));
}

support::Error staggered_failure(const std::vector<support::Error>& errors) {
  std::string text = fmt::format("all {} attempts failed:", errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    text += i == 0 ? " [" : "; [";
    text += errors[i].to_string();
    text += "]";
  }
  return support::Error(std::move(text));
}

}  // namespace varrow::dns::detail
