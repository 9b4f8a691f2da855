#include "varrow/quic/retry_budget.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "varrow/quic/source_key.h"

namespace varrow::quic {

namespace {
constexpr std::uint64_t kUnit = 1'000'000'000ull;  // one Retry, in the buckets' units
constexpr detail::Nanos kSecond = 1'000'000'000ull;
// What a source's bucket holds at least: a client's first Initial and the
// one it sends again when no Retry came.
constexpr std::uint32_t kMinSourceBurst = 2;
}  // namespace

RetryBudget::RetryBudget(Limits limits, std::optional<std::array<std::uint8_t, 16>> hash_key) : limits_(limits) {
  static_assert(sizeof(hash_key_) == crypto_shorthash_KEYBYTES);
  static_assert(kSourceSlots % kWays == 0);
  if (hash_key) {
    hash_key_ = *hash_key;
  } else {
    randombytes_buf(hash_key_.data(), hash_key_.size());
  }
}

bool RetryBudget::fill(Bucket& b, std::uint32_t rate, std::uint32_t burst, detail::Nanos now) {
  const std::uint64_t full = static_cast<std::uint64_t>(burst) * kUnit;
  if (!b.used) {
    b = {full, now, true};
    return true;
  }
  // A bucket whose burst fell since it was last filled holds no more than
  // the smaller one. One that held over a quarter more than that is not
  // full: what it holds was given at a much larger rate, and a source that
  // still holds it has not shown it sends little. A smaller fall (the count
  // of sources heard from moves by a few as clients come and go) does not
  // take a quiet source's standing from it.
  const bool over = b.tokens > full + full / 4;
  if (now > b.at) {
    // rate tokens a second is rate units a nanosecond; no longer than it
    // takes to fill, so a long quiet spell cannot overflow.
    if (rate > 0) b.tokens += std::min<std::uint64_t>(now - b.at, full / rate + 1) * rate;
    b.at = now;
  }
  b.tokens = std::min(full, b.tokens);
  return !over && b.tokens == full;
}

std::uint64_t RetryBudget::hash(const UdpAddr& from) const {
  const auto key = source_key(from);
  std::uint64_t h = 0;
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), key.bytes.data(), key.bytes.size(), hash_key_.data());
  std::memcpy(&h, out.data(), sizeof h);
  return h;
}

void RetryBudget::advance(std::uint32_t epoch) {
  if (epoch <= epoch_) return;  // the clock never goes back; a caller's may, by a hair
  heard_before_ = epoch == epoch_ + 1 ? heard_now_ : 0;
  heard_now_ = 0;
  epoch_ = epoch;
}

RetryBudget::Link& RetryBudget::link_entry(std::uint64_t key) {
  Link* pick = &links_.front();
  for (auto& l : links_) {
    if (l.bucket.used && l.key == key) return l;
    // A free entry, else the link heard from longest ago.
    if (pick->bucket.used && (!l.bucket.used || l.bucket.at < pick->bucket.at)) pick = &l;
  }
  // A new link starts with a full bucket of its own.
  *pick = Link{key, {}};
  return *pick;
}

bool RetryBudget::has_room(Bucket& b, std::uint32_t rate, std::uint32_t burst, bool spent_nothing, detail::Nanos now) {
  fill(b, rate, burst, now);
  const std::uint64_t floor = spent_nothing ? 0 : static_cast<std::uint64_t>(burst / 4) * kUnit;
  return b.tokens >= floor + kUnit;
}

RetryBudget::Source& RetryBudget::entry(std::uint64_t tag, std::uint32_t epoch) {
  if (sources_.empty()) sources_.resize(kSourceSlots);
  const std::size_t set = static_cast<std::size_t>(tag % (kSourceSlots / kWays)) * kWays;
  Source* free = nullptr;
  Source* oldest = nullptr;
  for (std::size_t i = set; i < set + kWays; ++i) {
    auto& s = sources_[i];
    if (s.epoch != 0 && s.tag == tag) return s;
    // Not heard from in this second or the last: no longer counted, free.
    if (s.epoch == 0 || s.epoch + 1 < epoch) {
      if (!free) free = &s;
    } else if (!oldest || s.bucket.at < oldest->bucket.at) {
      oldest = &s;
    }
  }
  // Past the table's bound the newcomer takes the place of the source of
  // its set heard from longest ago: a bucket of its own, never one a flood
  // already emptied.
  Source& s = free ? *free : *oldest;
  s = Source{tag, 0, {}};
  return s;
}

bool RetryBudget::take(const UdpAddr& from, std::optional<std::uint64_t> link, detail::Nanos now, bool* newcomer) {
  const auto epoch = static_cast<std::uint32_t>(now / kSecond + 1);
  advance(epoch);
  auto& source = entry(hash(from), epoch_);
  if (source.epoch != epoch_) {
    source.epoch = epoch_;
    ++heard_now_;
  }
  // Three quarters of the endpoint's rate split evenly between the sources
  // heard from in the last second: together they cannot empty its bucket,
  // and the last quarter is there for newcomers and for sources that send
  // few. A source's bucket shrinks with its rate, so sources that came
  // while the count was small keep no large bursts once it grows.
  const std::size_t heard = std::max<std::size_t>({heard_now_, heard_before_, 1});
  const std::uint64_t share =
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(limits_.per_second) * 3 / 4 / heard, 1,
                                std::max<std::uint32_t>(1, limits_.per_source_per_second));
  const std::uint64_t burst = std::max<std::uint64_t>(
      kMinSourceBurst, static_cast<std::uint64_t>(limits_.per_source_burst) * share /
                           std::max<std::uint32_t>(1, limits_.per_source_per_second));
  const bool spent_nothing = fill(source.bucket, static_cast<std::uint32_t>(share), static_cast<std::uint32_t>(burst), now);
  if (newcomer) *newcomer = spent_nothing;
  // What a source spends here is spent even when the endpoint's bucket is
  // empty: a refused flood keeps nothing in hand for when it refills.
  if (source.bucket.tokens < kUnit) return false;
  source.bucket.tokens -= kUnit;
  // The last of the endpoint's bucket is for a source that had spent
  // nothing of its own: a newcomer, or one that sends less than its share.
  // A flood's sources past their first Retries have spent theirs, so they
  // cannot take it, however many Retries their own buckets gave them
  // while their count was still small.
  // A link's bucket is kept the same way, and spent only when the
  // endpoint's has room too.
  Bucket* shared = link ? &link_entry(*link).bucket : nullptr;
  if (shared && !has_room(*shared, limits_.per_link_per_second, limits_.per_link_burst, spent_nothing, now))
    return false;
  if (!has_room(all_, limits_.per_second, limits_.burst, spent_nothing, now)) return false;
  if (shared) shared->tokens -= kUnit;
  all_.tokens -= kUnit;
  return true;
}

}  // namespace varrow::quic
