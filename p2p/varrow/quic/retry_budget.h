// How many Retry packets an endpoint sends: each costs two seals and a
// send, so a flood of first Initials could hold the endpoint's one thread
// and crowd out the datagrams of its connections. A token bucket bounds
// them a second, and one per source (source_key.h, hashed with a key of
// the endpoint's into a fixed table) bounds what one
// source takes of them, so a flood from one place leaves room for a
// client elsewhere. A first Initial over the budget is dropped; its client
// sends it again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "varrow/quic/detail/quic_core.h"
#include "varrow/quic/net_path.h"

namespace varrow::quic {

class RetryBudget {
 public:
  // Rates a second; each bucket holds up to its `burst`.
  struct Limits {
    std::uint32_t per_second = 16384, burst = 4096;
    std::uint32_t per_source_per_second = 1024, per_source_burst = 1024;
  };
  static constexpr std::size_t kSourceSlots = 1024;

  // `hash_key` spreads sources over the table (random when not given, so
  // no one can aim at another's slot).
  explicit RetryBudget(Limits limits, std::optional<std::array<std::uint8_t, 16>> hash_key = std::nullopt);
  // Whether a Retry to `from` may go out at `now` (it is then counted).
  bool take(const UdpAddr& from, detail::Nanos now);

 private:
  struct Bucket {
    std::uint64_t tokens = 0;  // in billionths of a Retry
    detail::Nanos at = 0;
    bool used = false;
  };
  static bool fill_and_take(Bucket& b, std::uint32_t rate, std::uint32_t burst, detail::Nanos now);
  std::size_t slot(const UdpAddr& from) const;

  Limits limits_;
  std::array<std::uint8_t, 16> hash_key_{};
  Bucket all_;
  std::vector<Bucket> sources_;
};

}  // namespace varrow::quic
