#include "varrow/quic/retry_budget.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "varrow/quic/source_key.h"

namespace varrow::quic {

namespace {
constexpr std::uint64_t kUnit = 1'000'000'000ull;  // one Retry, in the buckets' units
}

RetryBudget::RetryBudget(Limits limits, std::optional<std::array<std::uint8_t, 16>> hash_key)
    : limits_(limits), sources_(kSourceSlots) {
  static_assert(sizeof(hash_key_) == crypto_shorthash_KEYBYTES);
  if (hash_key) {
    hash_key_ = *hash_key;
  } else {
    randombytes_buf(hash_key_.data(), hash_key_.size());
  }
}

bool RetryBudget::fill_and_take(Bucket& b, std::uint32_t rate, std::uint32_t burst, detail::Nanos now) {
  const std::uint64_t full = static_cast<std::uint64_t>(burst) * kUnit;
  if (!b.used) {
    b = {full, now, true};
  } else if (now > b.at) {
    // rate tokens a second is rate units a nanosecond; capped so a long
    // quiet spell cannot overflow.
    const std::uint64_t elapsed = std::min<std::uint64_t>(now - b.at, 3600 * kUnit);
    b.tokens = std::min(full, b.tokens + elapsed * rate);
    b.at = now;
  }
  if (b.tokens < kUnit) return false;
  b.tokens -= kUnit;
  return true;
}

std::size_t RetryBudget::slot(const UdpAddr& from) const {
  const auto key = source_key(from);
  std::uint64_t h = 0;
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), key.bytes.data(), key.bytes.size(), hash_key_.data());
  std::memcpy(&h, out.data(), sizeof h);
  return static_cast<std::size_t>(h % sources_.size());
}

bool RetryBudget::take(const UdpAddr& from, detail::Nanos now) {
  // A source over its share spends none of the endpoint's budget.
  auto& source = sources_[slot(from)];
  if (!fill_and_take(source, limits_.per_source_per_second, limits_.per_source_burst, now)) return false;
  if (!fill_and_take(all_, limits_.per_second, limits_.burst, now)) {
    source.tokens += kUnit;  // give back what this source did not spend
    return false;
  }
  return true;
}

}  // namespace varrow::quic
